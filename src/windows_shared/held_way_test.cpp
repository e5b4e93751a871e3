#include "windows_shared/held_way.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "test_support/fake_folders.h"

namespace {

// C:\\ as Windows ships it: users may add folders there, but not rename or
// remove what is there.
const SecurityFacts kDriveRoot{
    L"O:S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464"
    L"D:PAI(A;OICIIO;SDGXGWGR;;;AU)(A;;LC;;;AU)(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)"
    L"(A;OICI;0x1200a9;;;BU)",
    false};

// A folder an administrator made under C:\\: it inherits Modify for
// Authenticated Users, DELETE with it.
const SecurityFacts kMadeUnderTheRoot{
    L"O:BAD:AI(A;OICIID;FA;;;SY)(A;OICIID;FA;;;BA)(A;OICIID;0x1301bf;;;AU)", false};

std::vector<std::wstring> Holds(const std::vector<std::wstring> &paths) {
  std::vector<std::wstring> events;
  for (const std::wstring &path : paths) events.push_back(L"hold " + path);
  return events;
}

TEST(HeldWay, HoldsEveryFolderFromTheRootDownAndLetsThemGoLastFirst) {
  const FolderAccess access = FreshFakeFolderAccess();
  g_fakeFolders.facts[L"C:\\"] = kDriveRoot;
  // Wine shows its drive's root as a link: the root is where the path
  // begins, whatever its attributes say.
  g_fakeFolders.facts[L"C:\\"].reparsePoint = true;
  HeldWay way;
  const PlaceCheck check = way.Hold(access, L"C:\\ProgramData\\TETHRA\\metrics");
  ASSERT_TRUE(check.safe) << check.problem;
  EXPECT_TRUE(way.held());
  EXPECT_EQ(g_fakeFolders.events, Holds({L"C:\\", L"C:\\ProgramData", L"C:\\ProgramData\\TETHRA",
                                         L"C:\\ProgramData\\TETHRA\\metrics"}));
  EXPECT_TRUE(way.JudgeAgain(access).safe);
  EXPECT_EQ(g_fakeFolders.strayReads, 0);
  way.Release();
  EXPECT_TRUE(g_fakeFolders.held.empty());
  EXPECT_EQ(g_fakeFolders.events.back(), L"release C:\\");
  EXPECT_FALSE(way.held());
}

TEST(HeldWay, AFolderNotSafeIsNamedAndNothingStaysHeld) {
  struct Case {
    const char *what;
    std::wstring path;    // the folder whose security is set
    SecurityFacts facts;  // ... to this; missing when the SDDL is empty
    std::string problem;  // what the refusal says
    std::size_t holds;    // folders held before the refusal let them all go
  };
  const Case cases[] = {
      {"a folder on the way that users may rename", L"C:\\Apps", kMadeUnderTheRoot,
       "C:\\Apps on its way lets NT AUTHORITY\\Authenticated Users rename it or what is in it", 2},
      {"a link on the way",
       L"C:\\Apps",
       {L"O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)", true},
       "C:\\Apps on its way is a link (a junction, symbolic link or mount point)",
       2},
      {"the folder itself, that users may write in",
       L"C:\\Apps\\TETHRA",
       {L"O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1301bf;;;BU)", false},
       "BUILTIN\\Users may change it",
       3},
      {"the folder itself, a link",
       L"C:\\Apps\\TETHRA",
       {L"O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)", true},
       "it is a link (a junction, symbolic link or mount point)",
       3},
      {"a folder that is not there",
       L"C:\\Apps\\TETHRA",
       {L"", false},
       "C:\\Apps\\TETHRA cannot be opened: ",
       2},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    const FolderAccess access = FreshFakeFolderAccess();
    g_fakeFolders.facts[L"C:\\"] = kDriveRoot;
    if (c.facts.sddl.empty())
      g_fakeFolders.missing.insert(c.path);
    else
      g_fakeFolders.facts[c.path] = c.facts;
    HeldWay way;
    const PlaceCheck check = way.Hold(access, L"C:\\Apps\\TETHRA");
    EXPECT_FALSE(check.safe);
    EXPECT_EQ(check.problem.substr(0, c.problem.size()), c.problem);
    EXPECT_FALSE(check.fix.empty());
    EXPECT_FALSE(way.held());
    EXPECT_TRUE(g_fakeFolders.held.empty());
    std::size_t holds = 0;
    for (const std::wstring &event : g_fakeFolders.events) holds += event.rfind(L"hold ", 0) == 0;
    EXPECT_EQ(holds, c.holds);
  }
}

TEST(HeldWay, JudgesAgainByTheHandlesHeld) {
  const FolderAccess access = FreshFakeFolderAccess();
  g_fakeFolders.facts[L"C:\\"] = kDriveRoot;
  HeldWay way;
  ASSERT_TRUE(way.Hold(access, L"C:\\Apps\\TETHRA").safe);
  // Opened to users while held: the next look, through the handle, sees it.
  g_fakeFolders.facts[L"C:\\Apps"] = kMadeUnderTheRoot;
  const std::size_t events = g_fakeFolders.events.size();
  const PlaceCheck again = way.JudgeAgain(access);
  EXPECT_FALSE(again.safe);
  EXPECT_EQ(
      again.problem,
      "C:\\Apps on its way lets NT AUTHORITY\\Authenticated Users rename it or what is in it");
  // Nothing opened again by name.
  EXPECT_EQ(g_fakeFolders.events.size(), events);
  EXPECT_EQ(g_fakeFolders.strayReads, 0);
}

TEST(HeldWay, AHoldOfAnotherFolderLetsTheFirstGo) {
  const FolderAccess access = FreshFakeFolderAccess();
  HeldWay way;
  ASSERT_TRUE(way.Hold(access, L"C:\\A").safe);
  ASSERT_TRUE(way.Hold(access, L"C:\\B").safe);
  EXPECT_EQ(way.folder(), L"C:\\B");
  EXPECT_EQ(g_fakeFolders.held.size(), 2u);  // C:\\ and C:\\B
  EXPECT_EQ(g_fakeFolders.events,
            (std::vector<std::wstring>{L"hold C:\\", L"hold C:\\A", L"release C:\\A",
                                       L"release C:\\", L"hold C:\\", L"hold C:\\B"}));
}

// The system's side, on a folder of the test's own.
class RealHeldFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = std::filesystem::temp_directory_path() /
              ("tethra-held-" + std::to_string(GetCurrentProcessId()));
    std::filesystem::remove_all(folder_);
    std::filesystem::create_directories(folder_);
  }
  void TearDown() override { std::filesystem::remove_all(folder_); }
  std::filesystem::path folder_;
};

TEST_F(RealHeldFolder, IsReadByItsHandle) {
  SecurityFacts facts;
  DWORD error = 0;
  const HANDLE held = HoldFolderAt(folder_.wstring(), &facts, &error);
  ASSERT_NE(held, INVALID_HANDLE_VALUE) << error;
  EXPECT_EQ(facts.sddl.rfind(L"O:", 0), 0u) << facts.sddl;
  EXPECT_FALSE(facts.reparsePoint);
  SecurityFacts again;
  EXPECT_TRUE(ReadSecurityOfHandle(held, &again, &error));
  EXPECT_EQ(again.sddl, facts.sddl);
  ReleaseFolderHandle(held);
}

TEST_F(RealHeldFolder, CannotBeRenamedOrRemovedWhileHeldYetWhatIsInItMayChange) {
  const std::filesystem::path inner = folder_ / "held";
  const std::filesystem::path moved = folder_ / "moved";
  std::filesystem::create_directory(inner);
  SecurityFacts facts;
  DWORD error = 0;
  const HANDLE held = HoldFolderAt(inner.wstring(), &facts, &error);
  ASSERT_NE(held, INVALID_HANDLE_VALUE) << error;
  // What a rename or removal of the folder opens it for first.
  const HANDLE forDeleting =
      CreateFileW(inner.c_str(), DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                  nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  EXPECT_EQ(forDeleting, INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
  if (forDeleting != INVALID_HANDLE_VALUE) CloseHandle(forDeleting);
  EXPECT_FALSE(MoveFileExW(inner.c_str(), moved.c_str(), 0));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
  // The log's rotation and the metrics file's replace go on in it.
  std::ofstream(inner / "a") << "x";
  EXPECT_TRUE(MoveFileExW((inner / "a").c_str(), (inner / "b").c_str(), MOVEFILE_REPLACE_EXISTING))
      << GetLastError();
  EXPECT_TRUE(DeleteFileW((inner / "b").c_str())) << GetLastError();
  ReleaseFolderHandle(held);
  EXPECT_TRUE(MoveFileExW(inner.c_str(), moved.c_str(), 0)) << GetLastError();
}

TEST_F(RealHeldFolder, ALinkIsHeldAsALinkNotAsTheFolderItLeadsTo) {
  const std::filesystem::path target = folder_ / "target";
  const std::filesystem::path link = folder_ / "link";
  std::filesystem::create_directory(target);
  // Wine says it made one and makes nothing: its links are the Linux ones
  // that the end-to-end tests plant.
  if (!CreateSymbolicLinkW(link.c_str(), target.c_str(), SYMBOLIC_LINK_FLAG_DIRECTORY) ||
      GetFileAttributesW(link.c_str()) == INVALID_FILE_ATTRIBUTES)
    GTEST_SKIP() << "this account or system makes no symbolic link here";
  SecurityFacts facts;
  DWORD error = 0;
  const HANDLE held = HoldFolderAt(link.wstring(), &facts, &error);
  ASSERT_NE(held, INVALID_HANDLE_VALUE) << error;
  EXPECT_TRUE(facts.reparsePoint);
  ReleaseFolderHandle(held);
  DWORD attributes = 0;
  const HANDLE place = CreateFileW(
      link.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
      OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  ASSERT_NE(place, INVALID_HANDLE_VALUE);
  EXPECT_TRUE(ReadPlaceAttributes(place, link.wstring(), &attributes, &error));
  EXPECT_NE(attributes & FILE_ATTRIBUTE_REPARSE_POINT, 0u);
  CloseHandle(place);
  std::filesystem::remove(link);
}

TEST_F(RealHeldFolder, AFileOrNothingIsNoFolderToHold) {
  std::ofstream(folder_ / "file") << "x";
  SecurityFacts facts;
  DWORD error = 0;
  EXPECT_EQ(HoldFolderAt((folder_ / "file").wstring(), &facts, &error), INVALID_HANDLE_VALUE);
  EXPECT_EQ(error, static_cast<DWORD>(ERROR_DIRECTORY));
  EXPECT_EQ(HoldFolderAt((folder_ / "none").wstring(), &facts, &error), INVALID_HANDLE_VALUE);
  EXPECT_EQ(error, static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
}

}  // namespace
