// A log directory of the test's own, and zxlog run on it in this process.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "zxlog/cli.h"

namespace crafted {

// A log directory of the test's own.
class LogDir : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    // The process id and the test's full name keep tests that run at the same time, in one process
    // or several, out of each other's directory.
    dir_ = std::filesystem::temp_directory_path() /
           ("zxlog-" + std::to_string(getpid()) + "-" + info->test_suite_name() + "-" + info->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_ / "ADM");
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  void Write(const char* name, const std::string& bytes, bool append = false) {
    // Binary mode keeps CR LF and every other byte as given; without `append` the file's earlier
    // content is replaced.
    std::ofstream out(dir_ / "ADM" / name,
                      std::ios::binary | (append ? std::ios::app : std::ios::trunc));
    out << bytes;
  }

  struct Result {
    int code;
    std::string out;
    std::string err;
  };
  // An argument that is exactly DIR, EMPTY or ROOT becomes a path: the ADM directory, an empty
  // directory made on demand, or their parent. `args` is a copy changed in place, and `argv`
  // points into its strings, so they must outlive the call.
  Result Run(std::vector<std::string> args, const std::atomic<bool>* stop = nullptr) {
    std::vector<const char*> argv{"zxlog"};
    for (std::string& a : args) {
      if (a == "DIR") a = (dir_ / "ADM").string();
      if (a == "EMPTY") {
        std::filesystem::create_directories(dir_ / "empty");
        a = (dir_ / "empty").string();
      }
      if (a == "ROOT") a = dir_.string();
      argv.push_back(a.c_str());
    }
    std::ostringstream out, err;
    const int code = zxlog::Run(static_cast<int>(argv.size()), argv.data(), out, err, stop);
    return {code, out.str(), err.str()};
  }

  std::filesystem::path dir_;
};

}  // namespace crafted
