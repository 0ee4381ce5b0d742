// Who may do what at the service, as pure decisions: which clients are let
// in past the pipe's label, whose URL path applies to a request, who may
// touch a download, and the descriptors and names of what the service
// makes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "service/access.h"
#include "service/engine/download_owner.h"
#include "service/pipe/client_rules.h"

namespace {

using namespace zxservice;

const std::string kUser = "S-1-5-21-1-2-3-1001";

struct AdmitCase {
  const char* label;
  std::string user;
  uint32_t integrity;
  bool appContainer;
  AdmissionRules rules;
  Admission expected;
};

TEST(ServiceClientRules, AClientIsLetInByItsTokenAsTheAllowListSays) {
  const AdmissionRules none, low{true, false}, packages{false, true};
  const AdmitCase cases[] = {
      {"Medium", kUser, 0x2000, false, none, Admission::kAdmit},
      {"High", kUser, 0x3000, false, none, Admission::kAdmit},
      {"System", kUser, 0x4000, false, packages, Admission::kAdmit},
      {"Low", kUser, 0x1000, false, packages, Admission::kLowIntegrity},
      {"LowAllowed", kUser, 0x1000, false, low, Admission::kAdmit},
      {"Untrusted", kUser, 0x0010, false, low, Admission::kLowIntegrity},
      {"AppContainer", kUser, 0x1000, true, low, Admission::kAppContainer},
      {"AppContainerAllowed", kUser, 0x1000, true, packages, Admission::kAdmit},
      // An AppContainer token at medium is no less an AppContainer.
      {"AppContainerAtMedium", kUser, 0x2000, true, none, Admission::kAppContainer},
      {"NoUser", "", 0x2000, false, low, Admission::kUnknown},
      {"NoLevel", kUser, 0, false, packages, Admission::kUnknown},
  };
  for (const AdmitCase& c : cases)
    EXPECT_EQ(Admit(c.user, c.integrity, c.appContainer, c.rules), c.expected) << c.label;
  // Without an --allow of low clients the label judges them: no token is read.
  EXPECT_FALSE(NeedsTokenCheck(none));
  EXPECT_TRUE(NeedsTokenCheck(low));
  EXPECT_TRUE(NeedsTokenCheck(packages));
}

TEST(ServiceClientRules, AUrlPathAppliesToTheProcessThatSetItOnly) {
  ClientPaths paths(4);
  int asked = 0;
  const auto user = [&asked] {
    ++asked;
    return kUser;
  };
  EXPECT_EQ(UrlPathFor(paths, 10, "http://default/", user), "http://default/");
  EXPECT_EQ(paths.Set(10, ClientPaths::Entry{"http://ten/", 1, true, "", 0}), ClientPaths::Put::kNew);
  EXPECT_EQ(UrlPathFor(paths, 10, "http://default/", user), "http://ten/");
  EXPECT_EQ(UrlPathFor(paths, 11, "http://default/", user), "http://default/");
  EXPECT_EQ(asked, 0);  // a watched process's path needs no user
  // One that is not watched holds for its user only: a process id given
  // to another process of another user does not take it over.
  paths.Set(12, ClientPaths::Entry{"http://twelve/", 1, false, kUser, 0});
  EXPECT_EQ(UrlPathFor(paths, 12, "http://default/", user), "http://twelve/");
  EXPECT_EQ(UrlPathFor(paths, 12, "http://default/", [] { return std::string("S-1-5-21-9"); }),
            "http://default/");
  EXPECT_EQ(UrlPathFor(paths, 12, "http://default/", [] { return std::string(); }), "http://default/");
  EXPECT_EQ(asked, 1);
  // Set again, the path is replaced; forgotten, the default applies.
  EXPECT_EQ(paths.Set(10, ClientPaths::Entry{"http://ten-b/", 2, true, "", 0}),
            ClientPaths::Put::kReplaced);
  EXPECT_EQ(paths.Find(10)->path, "http://ten-b/");
  EXPECT_EQ(paths.Find(10)->kind, 2u);
  paths.Forget(10);
  EXPECT_EQ(UrlPathFor(paths, 10, "http://default/", user), "http://default/");
}

TEST(ServiceClientRules, AFullTableGivesUpUnwatchedPathsFirstThenRefuses) {
  ClientPaths paths(3);
  paths.Set(1, ClientPaths::Entry{"http://1/", 0, false, kUser, 0});
  paths.Set(2, ClientPaths::Entry{"http://2/", 0, true, "", 0});
  paths.Set(3, ClientPaths::Entry{"http://3/", 0, false, kUser, 0});
  // The oldest unwatched goes.
  EXPECT_EQ(paths.Set(4, ClientPaths::Entry{"http://4/", 0, true, "", 0}), ClientPaths::Put::kNew);
  EXPECT_EQ(paths.Find(1), nullptr);
  EXPECT_NE(paths.Find(3), nullptr);
  EXPECT_EQ(paths.Set(5, ClientPaths::Entry{"http://5/", 0, true, "", 0}), ClientPaths::Put::kNew);
  EXPECT_EQ(paths.Find(3), nullptr);
  // Every place a watched process's: no room until one ends.
  EXPECT_EQ(paths.Set(6, ClientPaths::Entry{"http://6/", 0, true, "", 0}), ClientPaths::Put::kFull);
  EXPECT_EQ(paths.size(), 3u);
  EXPECT_EQ(paths.Set(2, ClientPaths::Entry{"http://2b/", 0, true, "", 0}),
            ClientPaths::Put::kReplaced);
  paths.Forget(4);
  EXPECT_EQ(paths.Set(6, ClientPaths::Entry{"http://6/", 0, true, "", 0}), ClientPaths::Put::kNew);
}

TEST(ServiceClientRules, ADownloadIsItsUsersAndCancelAllItsProcesss) {
  const DownloadOwner owner{kUser, 100};
  struct Case {
    const char* label;
    DownloadOwner caller;
    bool touch, cancelledWithAll;
  };
  const Case cases[] = {
      {"TheStarter", {kUser, 100}, true, true},
      {"AnotherProcessOfTheUser", {kUser, 200}, true, false},
      {"AnotherUser", {"S-1-5-21-1-2-3-1002", 100}, false, false},
      {"AnUnknownUser", {"", 100}, false, false},
      {"AnUnknownProcess", {kUser, 0}, true, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MayTouch(owner, c.caller), c.touch) << c.label;
    EXPECT_EQ(CancelledWithAllOf(owner, c.caller), c.cancelledWithAll) << c.label;
  }
  // A download whose user could not be told is nobody's to touch.
  EXPECT_FALSE(MayTouch(DownloadOwner{"", 100}, DownloadOwner{"", 100}));
}

TEST(ServiceAccess, OnlySidsGoIntoADescriptor) {
  for (const char* sid : {"S-1-5-18", "S-1-5-21-1-2-3-1001", "S-1-15-2-1", "S-1-16-4096"})
    EXPECT_TRUE(IsSidText(sid)) << sid;
  for (const char* text : {"", "S-1-", "S-1-5-", "S-1-5--1", "S-1-5-18)(A;;GA;;;WD", "SY",
                           "s-1-5-18", "S-1-5-18 ", "S-1-x"})
    EXPECT_FALSE(IsSidText(text)) << text;
  EXPECT_TRUE(IsPackageSid("S-1-15-2-1"));
  EXPECT_TRUE(IsPackageSid("S-1-15-2-3624051433-2125758914-1423191267"));
  EXPECT_FALSE(IsPackageSid("S-1-15-3-1"));  // a capability, not a package
  EXPECT_FALSE(IsPackageSid("S-1-5-21-1"));
}

TEST(ServiceAccess, ThePipesDescriptorIsTheOwnUsersSystemsAndTheAllowed) {
  const std::string own = kUser;
  const std::string base = "O:" + own + "D:P(A;;GA;;;" + own + ")(A;;GA;;;SY)";
  struct Case {
    const char* label;
    std::vector<std::string> allowed;
    std::string expected;
  };
  const Case cases[] = {
      {"Alone", {}, base + "S:(ML;;NWNR;;;ME)"},
      {"AUserAndAGroup", {"S-1-5-21-1-2-3-1002", "S-1-5-32-545"},
       base + "(A;;GRGW;;;S-1-5-21-1-2-3-1002)(A;;GRGW;;;S-1-5-32-545)S:(ML;;NWNR;;;ME)"},
      {"ItsOwnUserAgain", {own}, base + "S:(ML;;NWNR;;;ME)"},
      {"LowIntegrity", {"S-1-16-4096"}, base + "S:(ML;;NWNR;;;LW)"},
      {"APackage", {"S-1-15-2-1"}, base + "(A;;GRGW;;;S-1-15-2-1)S:(ML;;NWNR;;;LW)"},
      {"NotASid", {"S-1-5-32-545)(A;;GA;;;WD"}, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(PipeDescriptor(own, c.allowed), c.expected) << c.label;
  EXPECT_EQ(PipeDescriptor("WD", {}), "");
  const AdmissionRules rules = AdmissionOf({"S-1-16-4096", "S-1-15-2-1", "S-1-5-32-545"});
  EXPECT_TRUE(rules.lowIntegrity);
  EXPECT_TRUE(rules.appContainers);
  EXPECT_FALSE(NeedsTokenCheck(AdmissionOf({"S-1-5-32-545"})));
}

TEST(ServiceAccess, TheServicesOwnObjectsAreItsUsersAndSystemsOnly) {
  EXPECT_EQ(OwnObjectDescriptor(kUser),
            "O:" + kUser + "D:P(A;;GA;;;" + kUser + ")(A;;GA;;;SY)S:(ML;;NWNR;;;ME)");
  EXPECT_EQ(OwnFolderDescriptor(kUser),
            "O:" + kUser + "D:P(A;OICI;FA;;;" + kUser + ")(A;OICI;FA;;;SY)");
  EXPECT_EQ(OwnFileDescriptor(kUser), "O:" + kUser + "D:P(A;;FA;;;" + kUser + ")(A;;FA;;;SY)");
  // A user's download folder: the service and SYSTEM everything; the user
  // lists it and reads and deletes its files, and writes nothing.
  const std::string service = "S-1-5-80-1-2-3-4-5";
  EXPECT_EQ(UserFolderDescriptor(service, kUser),
            "O:" + service + "D:P(A;OICI;FA;;;" + service + ")(A;OICI;FA;;;SY)(A;;0x1200e9;;;" + kUser +
                ")(A;OIIO;0x130089;;;" + kUser + ")");
  EXPECT_EQ(UserFolderDescriptor(service, "..\\x"), "");
  EXPECT_EQ(OwnObjectDescriptor("nobody"), "");
  // Named in the session's namespace, with the user's SID: another user's
  // service of the same pipe id and suffix has objects of other names.
  EXPECT_EQ(StopEventName(kUser, 0xD3E0, "zendarix"),
            "Local\\zx_service_stop_" + kUser + "_0000D3E0_zendarix");
  EXPECT_EQ(RunningMutexName(kUser, 0xD3E0, "zendarix"),
            "Local\\zx_service_running_" + kUser + "_0000D3E0_zendarix");
  EXPECT_EQ(HolderName(kUser, 0xABCDEF12, "x"), "Local\\zx_service_holder_" + kUser + "_ABCDEF12_x");
  EXPECT_NE(StopEventName("S-1-5-21-1-2-3-1002", 0xD3E0, "zendarix"),
            StopEventName(kUser, 0xD3E0, "zendarix"));
}

}  // namespace
