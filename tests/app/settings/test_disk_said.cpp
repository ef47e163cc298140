/*
 * Checks how paths turns a failed file operation into one of a few fixed sentences. disk_said
 * answers only for failures it blames on the disk and gives nullopt for the rest, while why_not
 * falls back to a general sentence. The tables feed both with hand-made OsErrors that combine an
 * errno, an optional Windows code and up to two file names, because the answer depends on the
 * order in which these are tested. The fixture lays out pretend removable disks, so a missing one
 * can be told from a missing file.
 */
#include <filesystem>
#include <system_error>

#include "core/errors.hpp"
#include "sandbox.hpp"

using namespace pelorin;

namespace {

// Two disks are present, media/ana/USB and mnt/disk. A path to another disk name below those
// parents, such as media/ana/STICK, stands for a disk that was pulled out.
class Disk : public sandbox::Sandbox {
 protected:
  std::string media;
  void SetUp() override {
    Sandbox::SetUp();
    media = top + "/media";
    std::filesystem::create_directories(media + "/ana/USB");
    std::filesystem::create_directories(top + "/mnt/disk");
    // The two lists differ in depth: below mnt the next folder is the disk itself, while below
    // media a folder per user comes first.
    platform::set_drive_parents({top + "/mnt"}, {media});
  }
};

// An errno of 0 leaves the Windows code to decide alone, and no code leaves it to the errno. A
// second file name marks an operation on two files, such as a replace.
core::OsError os(int err, std::optional<int> win, std::string f = "", std::string f2 = "") {
  return core::OsError(err, "text", std::move(f), std::move(f2), win);
}

const std::string CANNOT_SAVE(paths::CANNOT_SAVE), FILE_BUSY(paths::FILE_BUSY), NO_DRIVE(paths::NO_DRIVE);

}  // namespace

TEST_F(Disk, SaidByTheNumbersInOrder) {
  const std::string gone = media + "/ana/STICK/store/x.bin";
  const std::string here = top + "/x.bin";
  struct Case {
    const char* name;
    core::OsError e;
    bool writing;
    std::optional<std::string> want;
  };
  // A full disk (112 or 39) is recognised even without a file name; other failures that name no
  // file are not the disk's. A missing removable disk comes next and outranks code 5. For a disk
  // that is there, code 5 depends on the rest: with two names the target is held, with one name it
  // means busy when reading and cannot save when writing.
  const Case cases[] = {
      {"full disk, no file", os(ENOSPC, 112), false, CANNOT_SAVE},
      {"windows 39, no file", os(0, 39), false, CANNOT_SAVE},
      {"windows 112 while writing", os(0, 112, here), true, CANNOT_SAVE},
      {"other failure naming no file", os(ECONNRESET, std::nullopt), true, std::nullopt},
      {"permission naming no file", os(EACCES, 5), false, std::nullopt},
      {"unplugged disk, windows 3, writing", os(ENOENT, 3, gone), true, NO_DRIVE},
      {"unplugged disk while reading", os(ENOENT, 2, gone), false, NO_DRIVE},
      {"unplugged, even with a full-disk-like 5", os(EACCES, 5, gone), true, NO_DRIVE},
      {"sharing violation reading", os(EBUSY, 32, here), false, FILE_BUSY},
      {"lock violation writing", os(0, 33, here), true, FILE_BUSY},
      {"5 on a replace", os(EACCES, 5, here + ".tmp", here), true, FILE_BUSY},
      {"5 on one file writing", os(EACCES, 5, here), true, CANNOT_SAVE},
      {"5 on one file reading", os(EACCES, 5, here), false, FILE_BUSY},
      {"not found reading", os(ENOENT, 2, here), false, std::nullopt},
      {"not found writing", os(ENOENT, 2, here), true, CANNOT_SAVE},
      {"share unreachable writing", os(EIO, std::nullopt, "//host/share/x"), true, CANNOT_SAVE},
      {"share unreachable reading", os(EIO, std::nullopt, "//host/share/x"), false, std::nullopt},
      {"present disk", os(EIO, 1117, media + "/ana/USB/x"), false, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(paths::disk_said(c.e, c.writing), c.want) << c.name;
    // The yes-or-no form must agree with the sentence form: true exactly where disk_said has an
    // answer.
    EXPECT_EQ(paths::is_disk_trouble(c.e, c.writing), c.want.has_value()) << c.name;
  }
}

TEST_F(Disk, OtherFailureKindsAreNotTheDisks) {
  EXPECT_EQ(paths::disk_said(std::invalid_argument("x")), std::nullopt);
  EXPECT_EQ(paths::disk_said(core::Refusal("no")), std::nullopt);
  EXPECT_FALSE(paths::is_disk_trouble(std::runtime_error("x")));
  EXPECT_EQ(paths::disk_said(std::exception_ptr()), std::nullopt);
  // A thrown int is no std::exception, so there is nothing to read from it. It and the null
  // pointer above must still give an answer instead of ending the program.
  EXPECT_EQ(paths::disk_said(std::make_exception_ptr(42)), std::nullopt);
  EXPECT_EQ(paths::why_not(std::make_exception_ptr(42)), std::string(paths::NO_GOOD));
}

TEST_F(Disk, TheStandardLibrarysFailuresAreReadToo) {
  // The same error code is used with two paths here and with one path below, so the number of
  // names is what changes the answer while writing.
  std::filesystem::filesystem_error fe("x", top + "/f", top + "/g", std::make_error_code(std::errc::permission_denied));
  EXPECT_EQ(paths::disk_said(fe, true), FILE_BUSY);  // a two-name refusal: a replace held
  std::filesystem::filesystem_error one("x", top + "/f", std::make_error_code(std::errc::permission_denied));
  EXPECT_EQ(paths::disk_said(one, false), FILE_BUSY);
  EXPECT_EQ(paths::disk_said(one, true), CANNOT_SAVE);
  // A system_error carries no file name, yet a full disk is still recognised from the code alone.
  std::system_error full(std::make_error_code(std::errc::no_space_on_device));
  EXPECT_EQ(paths::disk_said(std::make_exception_ptr(full)), CANNOT_SAVE);
  std::system_error socket(std::make_error_code(std::errc::connection_reset));
  EXPECT_EQ(paths::disk_said(socket), std::nullopt);
  EXPECT_EQ(paths::why_not(one), std::string(paths::NOT_ALLOWED));
}

TEST_F(Disk, WhyNotByTheNumbersInOrder) {
  struct Case {
    core::OsError e;
    std::string_view want;
  };
  // Rows with errno 0 show that the Windows code is enough by itself, and rows without a code show
  // the same for the errno. Row (0, nullopt) has neither and gets the general sentence.
  const Case cases[] = {
      {os(0, 2), paths::NO_DRIVE},       {os(0, 3), paths::NO_DRIVE},      {os(0, 21), paths::NO_DRIVE},
      {os(0, 53), paths::NO_DRIVE},      {os(0, 67), paths::NO_DRIVE},     {os(ENOENT, std::nullopt), paths::NO_DRIVE},
      {os(0, 5), paths::NOT_ALLOWED},    {os(0, 19), paths::NOT_ALLOWED},  {os(EPERM, std::nullopt), paths::NOT_ALLOWED},
      {os(EROFS, std::nullopt), paths::NOT_ALLOWED},                       {os(0, 112), paths::NO_ROOM},
      {os(ENOSPC, std::nullopt), paths::NO_ROOM},                          {os(0, std::nullopt), paths::NO_GOOD},
      {os(ENOENT, 112), paths::NO_DRIVE},  // the first test that holds
  };
  for (const auto& c : cases) EXPECT_EQ(paths::why_not(c.e), std::string(c.want)) << c.e.what();
  // What the errno map gives a real failure.
  EXPECT_EQ(paths::why_not(core::OsError::from_errno(ENOSPC, "/x")), std::string(paths::NO_ROOM));
}

TEST_F(Disk, DriveGoneOnlyForARemovableDiskThatIsNotThere) {
  struct Case {
    std::string path;
    bool gone;
  };
  // The disk folder itself counts, not just paths below it, and so does a missing user folder such
  // as bob. Paths outside the two parents, relative ones and the empty one are not called gone.
  // The last row passes its length, 4, so that the zero byte stays inside the string.
  const Case cases[] = {
      {media + "/ana/USB/store", false},  {media + "/ana/STICK/store", true}, {media + "/ana/STICK", true},
      {media + "/bob/USB/x", true},       {top + "/mnt/disk/x", false},       {top + "/mnt/other/x", true},
      {top + "/elsewhere/x", false},      {"relative/x", false},              {"", false},
      {std::string("/a\0b", 4), false},
  };
  for (const auto& c : cases) EXPECT_EQ(paths::_drive_gone(c.path), c.gone) << c.path;
}
