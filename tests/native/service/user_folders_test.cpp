// Where a whole file goes when each user has a folder of their own
// (--user-folders, always in service mode), natively on the engine's rig
// with the owners it injects: in the folder named by its user's SID, made
// for that user, each user's names apart; a download of a user the service
// could not tell in the download folder itself; a folder that cannot be
// made fails the download; without user folders every file in the download
// folder, as in the console.
#include <gtest/gtest.h>

#include <string>

#include "engine_rig.h"
#include "wire/values.h"

namespace {

using namespace zxservice;
using namespace enginerig;

EngineOptions WithUserFolders(bool on) {
  EngineOptions o = EngineUnderTest::Options();
  o.userFolders = on;
  return o;
}

uint32_t StartFor(EngineUnderTest& t, const std::string& url, const DownloadOwner& owner) {
  const StartOutcome s = t.engine().Start(url, std::string(), owner);
  EXPECT_TRUE(s.accepted) << s.text;
  return s.number;
}

TEST(ServiceEngineUserFolders, EachUsersFilesGoToTheFolderOfTheirSid) {
  EngineUnderTest t(WithUserFolders(true));
  t.web.Serve("http://h/a/report.pdf", {Ok("mine")});
  t.web.Serve("http://h/b/report.pdf", {Ok("theirs")});
  const uint32_t mine = t.Start("http://h/a/report.pdf");
  ASSERT_EQ(t.AwaitValue(mine), wire::kDownloadOk);
  const uint32_t theirs = StartFor(t, "http://h/b/report.pdf", kOtherUser);
  ASSERT_EQ(t.AwaitValue(theirs, kOtherUser), wire::kDownloadOk);

  // The same name twice, each in its user's folder: no collision between users.
  EXPECT_EQ(t.folder.Bytes("S-1-5-21-1-2-3-1001\\report.pdf"), "mine");
  EXPECT_EQ(t.folder.Bytes("S-1-5-21-1-2-3-1002\\report.pdf"), "theirs");
  EXPECT_FALSE(t.folder.Has("report.pdf"));
  const std::map<std::string, std::string> folders = t.folder.UserFolders();
  EXPECT_EQ(folders, (std::map<std::string, std::string>{{"S-1-5-21-1-2-3-1001", "S-1-5-21-1-2-3-1001"},
                                                          {"S-1-5-21-1-2-3-1002", "S-1-5-21-1-2-3-1002"}}));
  std::string path;
  ASSERT_TRUE(t.engine().FilePath(mine, kHost, &path));
  EXPECT_EQ(path, "C:\\dl\\S-1-5-21-1-2-3-1001\\report.pdf");

  // Within one user's folder a name taken gets the next free one.
  t.web.Serve("http://h/c/report.pdf", {Ok("again")});
  const uint32_t again = t.Start("http://h/c/report.pdf");
  ASSERT_EQ(t.AwaitValue(again), wire::kDownloadOk);
  EXPECT_EQ(t.folder.Bytes("S-1-5-21-1-2-3-1001\\report-1.pdf"), "again");
}

TEST(ServiceEngineUserFolders, AUserTheServiceCannotTellStaysInTheDownloadFolder) {
  EngineUnderTest t(WithUserFolders(true));
  t.web.Serve("http://h/x.bin", {Ok("x")});
  const DownloadOwner unknown{std::string(), 400};
  StartFor(t, "http://h/x.bin", unknown);
  ASSERT_TRUE(t.AwaitLogged("ended: C:\\dl\\x.bin"));
  EXPECT_EQ(t.folder.Bytes("x.bin"), "x");
  EXPECT_TRUE(t.folder.UserFolders().empty());
}

TEST(ServiceEngineUserFolders, AFolderThatCannotBeMadeFailsTheDownload) {
  EngineUnderTest t(WithUserFolders(true));
  t.folder.RefuseFolder("S-1-5-21-1-2-3-1001");
  t.web.Serve("http://h/y.bin", {Ok("y")});
  EXPECT_EQ(t.Download("http://h/y.bin"), wire::kDownloadWriteFailed);
  EXPECT_TRUE(t.Logged("download 1: cannot make the folder C:\\dl\\S-1-5-21-1-2-3-1001 (error 4395)"));
  EXPECT_FALSE(t.folder.Has("y.bin"));
  for (const auto& f : t.folder.Files()) EXPECT_EQ(f.first.find(".part"), std::string::npos) << f.first;
}

TEST(ServiceEngineUserFolders, WithoutThemEveryFileIsInTheDownloadFolder) {
  EngineUnderTest t(WithUserFolders(false));
  t.web.Serve("http://h/z.bin", {Ok("z")});
  ASSERT_EQ(t.Download("http://h/z.bin"), wire::kDownloadOk);
  EXPECT_EQ(t.folder.Bytes("z.bin"), "z");
  EXPECT_TRUE(t.folder.UserFolders().empty());
}

}  // namespace
