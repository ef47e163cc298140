// The installer's fetch against a local server that honours ranges: resume, the second chance of
// a kept part, the size and digest checks, the tidying of left-overs, and the hand-over that
// starts exactly the bytes it checked.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <functional>

#include "core/named_ops.hpp"
#include "platform/fs.hpp"
#include "update_fixture.hpp"

namespace pelorin::testing_update {
namespace {

class Installer : public UpdateWorld {
 protected:
  std::string dir, bytes, sha, base;
  void SetUp() override {
    UpdateWorld::SetUp();
    dir = top + "/dl";
    update::_set_download_dirs({dir, top + "/dl2"});
    for (int i = 0; i < 300000; ++i) bytes.push_back(char((int64_t(i) * 7919) % 253));
    publish("ir", "p.run", bytes);
    fakes::spit(top + "/copy", bytes);
    sha = update::_digest(top + "/copy");
    base = server("ir");
  }
  json::Object manifest(json::Value size, std::string digest = "") {
    json::Object inst{{"as", "p.run"}, {"sha256", digest.empty() ? sha : digest}};
    if (!size.is_null()) inst.set("bytes", size);
    return json::Object{{"version", "1.2.0"}, {"installer", inst}};
  }
  std::string fetch(const json::Object& m, std::vector<int64_t>* seen = nullptr) {
    return update::fetch_installer(m, base, [seen](int64_t got, int64_t) {
      if (seen) seen->push_back(got);
    });
  }
  std::string refused(const json::Object& m, const std::string& from = "") {
    try {
      update::fetch_installer(m, from.empty() ? base : from);
      return "fetched";
    } catch (const core::Refusal& r) {
      return r.what();
    }
  }
  std::string part() const { return dir + "/p.run.part"; }
  bool is_private_copy(const std::string& target) const;
  std::string last_warning() {
    auto w = update_warnings();
    return w.empty() ? "" : w.back()["msg"].as_string();
  }
};

TEST_F(Installer, ADownloadIsCheckedAndKeptInAFolderOfItsOwn) {
  std::string path = fetch(manifest(int64_t(bytes.size())));
  EXPECT_EQ(path, dir + "/p.run");
  EXPECT_EQ(fakes::slurp(path), bytes);
  EXPECT_FALSE(sandbox::exists(part()));
  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // Fetched again, the checked file answers at once, with no network at all.
  std::vector<int64_t> seen;
  EXPECT_EQ(update::fetch_installer(manifest(int64_t(bytes.size())), nobody(),
                                    [&](int64_t got, int64_t) { seen.push_back(got); }),
            path);
  EXPECT_EQ(seen, std::vector<int64_t>{int64_t(bytes.size())});
}

TEST_F(Installer, AnInterruptedDownloadIsContinued) {
  fakes::spit(part(), bytes.substr(0, 100000));
  std::vector<int64_t> seen;
  EXPECT_EQ(fakes::slurp(fetch(manifest(int64_t(bytes.size())), &seen)), bytes);
  ASSERT_FALSE(seen.empty());
  EXPECT_GT(seen.front(), 100000) << "the kept part was continued, not fetched again";
}

TEST_F(Installer, AKeptPartPastTheServersEndGetsOneFreshDownload) {
  // With no stated size, a complete part is asked for from its end: the server answers 416.
  fakes::spit(part(), bytes);
  EXPECT_EQ(fakes::slurp(fetch(manifest(nullptr))), bytes);
  bool saw = false;
  for (auto& w : update_warnings()) saw |= w["msg"].as_string() == "the kept part is past the end of the mirror's file; starting again";
  EXPECT_TRUE(saw);
}

TEST_F(Installer, WrongFilesAreDeletedAndRefused) {
  std::string wrong(64, 'a');
  EXPECT_EQ(refused(manifest(int64_t(bytes.size()), wrong)), update::WRONG_FILE_SAID);
  EXPECT_FALSE(sandbox::exists(part()));
  EXPECT_EQ(refused(manifest(int64_t(bytes.size()) + 5)), update::WRONG_SIZE_SAID);
  EXPECT_EQ(last_warning(), "the installer is the wrong size");
  EXPECT_FALSE(sandbox::exists(part()));
  // A server sending more than the stated size is stopped at once; the part stays for now...
  std::string said = refused(manifest(int64_t(1000)));
  EXPECT_NE(said, "fetched");
  EXPECT_EQ(last_warning(), "the installer download stopped");
  // ...and a later fetch throws away a part longer than the release before it asks.
  fakes::spit(part(), bytes);
  EXPECT_NE(refused(manifest(int64_t(1000)), nobody()), "fetched");
  EXPECT_FALSE(sandbox::exists(part()));
  // A kept part of the wrong bytes gets one fresh download.
  fakes::spit(part(), std::string(bytes.size(), 'x'));
  EXPECT_EQ(fakes::slurp(fetch(manifest(int64_t(bytes.size())))), bytes);
}

TEST_F(Installer, NoInstallerToFetch) {
  for (json::Object m : {json::Object{{"version", "1.2.0"}},
                         json::Object{{"version", "1.2.0"}, {"installer", json::Object{{"as", "p.run"}}}},
                         json::Object{{"version", "1.2.0"}, {"installer", json::Object{{"as", "../p.run"}, {"sha256", "ab"}}}}}) {
    EXPECT_EQ(refused(m), update::NO_INSTALLER_SAID);
    EXPECT_EQ(last_warning(), "this release does not publish an installer to fetch");
  }
  EXPECT_FALSE(sandbox::exists(dir));
}

TEST_F(Installer, LeftOversAreTidied) {
  std::string other = top + "/dl2";
  for (std::string n : {"old.exe", "Setup.EXE", "a.msi.part", "b.run", "b.run.part", "notes.txt", "setup.exe.bak", "keep.run"})
    fakes::spit(dir + "/" + n, "x");
  fakes::spit(other + "/older.exe.part", "x");
  update::clear_downloads(dir + "/keep.run");
  std::vector<std::string> left;
  for (auto& e : std::filesystem::directory_iterator(dir)) left.push_back(e.path().filename());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"keep.run", "notes.txt", "setup.exe.bak"}));
  EXPECT_FALSE(sandbox::exists(other + "/older.exe.part"));
  std::filesystem::remove_all(other);
  EXPECT_NO_THROW(update::clear_downloads());  // a folder that is not there is skipped
}

TEST_F(Installer, AFileSwappedAfterItsCheckIsNotStarted) {
  std::atomic<int> released{0};
  core::offer_operation("run.release_name", [&] { return ++released, true; });
  std::string path = fetch(manifest(int64_t(bytes.size())));
  fakes::spit(path, std::string(bytes.size(), 'x'));  // same size, other bytes
  EXPECT_FALSE(update::start_installer(path, int64_t(bytes.size()), sha));
  fakes::spit(path, bytes + "x");
  EXPECT_FALSE(update::start_installer(path, int64_t(bytes.size()), sha));
  EXPECT_FALSE(update::start_installer(dir + "/gone.run", 1, sha));
  EXPECT_EQ(released.load(), 0) << "the name is kept when nothing is started";
  core::offer_operation("run.release_name", nullptr);
}

// Everything the installer says reaches us through a named pipe: waits for its writer and reads
// to the end, so the test waits for the event, not a clock (a minute is only a guard).
std::vector<std::string> heard(const std::string& fifo) {
  int fd = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  EXPECT_GE(fd, 0);
  std::string got;
  // Without a writer yet, the pipe is neither readable nor hung up; once one came, an end of file
  // means it is done.
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 60000) <= 0) break;
    char buf[4096];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) got.append(buf, size_t(n));
    else if (n == 0 || errno != EAGAIN) break;
  }
  ::close(fd);
  std::vector<std::string> lines;
  for (size_t at = 0; at < got.size();) {
    size_t end = got.find('\n', at);
    if (end == std::string::npos) end = got.size();
    lines.push_back(got.substr(at, end - at));
    at = end + 1;
  }
  return lines;
}

// A machine set so (vm.memfd_noexec = 2) starts the installer from its private copy on disk.
bool no_memory_programs() { return fakes::slurp("/proc/sys/vm/memfd_noexec").starts_with("2"); }

// The private copy, as the started installer sees it: a file of the download folder without a name.
bool Installer::is_private_copy(const std::string& target) const {
  return target.starts_with(dir + "/") && target.ends_with(" (deleted)");
}

TEST_F(Installer, WhatStartsIsTheFileThatWasCheckedAndItInheritsNothingElse) {
  std::string fifo = top + "/said";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Each says who it is, then where each of its descriptors leads.
  auto script = [&](const std::string& who) {
    return "#!/bin/sh\n{ echo " + who + "; for f in /proc/$$/fd/*; do readlink \"$f\"; done; } > '" + fifo + "'\n";
  };
  std::string path = dir + "/p.run", other = top + "/other.run";
  std::filesystem::create_directories(dir);
  // A descriptor our own starter left open without close-on-exec.
  int stray = ::open((top + "/stray").c_str(), O_CREAT | O_WRONLY, 0600);
  ASSERT_GE(stray, 0);
  std::atomic<int> released{0}, reclaimed{0};
  core::offer_operation("run.reclaim_name", [&] { return ++reclaimed, true; });
  // Between the check and the start (as the running copy lets go of its name), the file changes.
  struct Case {
    const char* name;
    std::function<bool()> change;
  };
  const Case cases[] = {
      {"another file moved over it", [&] { return ::rename(other.c_str(), path.c_str()) == 0; }},
      {"written into in place", [&] {
         // Same size, same file: only its bytes differ.
         int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
         const std::string text = script("written");
         const bool ok = fd >= 0 && ::pwrite(fd, text.data(), text.size(), 0) == ssize_t(text.size());
         if (fd >= 0) ::close(fd);
         return ok;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fakes::spit(path, script("checked"));
    fakes::spit(other, script("swapped"));
    ::chmod(other.c_str(), 0700);
    ::chmod(path.c_str(), 0700);
    std::string checked_sha = update::_digest(path);
    bool changed = false;
    core::offer_operation("run.release_name", [&] {
      ++released;
      changed = c.change();
      return true;
    });
    bool started = update::start_installer(path, int64_t(script("checked").size()), checked_sha);
    ASSERT_TRUE(changed);
    ASSERT_TRUE(started);
    std::vector<std::string> said = heard(fifo);
    ASSERT_FALSE(said.empty());
    EXPECT_EQ(said[0], "checked");
    for (size_t i = 1; i < said.size(); ++i)
      EXPECT_TRUE(said[i] == "/dev/null" || said[i] == fifo || said[i].starts_with("/memfd:installer") ||
                  (no_memory_programs() && is_private_copy(said[i])))
          << "inherited " << said[i];
  }
  ::close(stray);
  EXPECT_EQ(released.load(), 2);
  EXPECT_EQ(reclaimed.load(), 0);
  core::offer_operation("run.release_name", [&] { return ++released, true; });

  // A start the system refuses (its interpreter is not there) takes the name back, once.
  fakes::spit(path, "#!/no/such/shell\n");
  EXPECT_FALSE(update::start_installer(path, 0, update::_digest(path)));
  EXPECT_EQ(released.load(), 3);
  EXPECT_EQ(reclaimed.load(), 1);
  core::offer_operation("run.release_name", nullptr);
  core::offer_operation("run.reclaim_name", nullptr);
}

// A kernel that runs no program from memory (vm.memfd_noexec = 2) refuses the sealed copy, at its
// making or at its start: a private copy of the checked bytes starts instead, so neither a file
// moved over the name nor one written into after the check changes what runs. The log says which
// way was taken.
TEST_F(Installer, WhereNoProgramRunsFromMemoryAPrivateCopyOfTheCheckedBytesStarts) {
  std::string fifo = top + "/said-noexec";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto script = [&](const std::string& who) { return "#!/bin/sh\necho " + who + " > '" + fifo + "'\n"; };
  std::string path = dir + "/p.run", other = top + "/other.run";
  std::filesystem::create_directories(dir);
  std::atomic<int> reclaimed{0};
  core::offer_operation("run.reclaim_name", [&] { return ++reclaimed, true; });
  auto moved_over = [&] { return ::rename(other.c_str(), path.c_str()) == 0; };
  auto written_into = [&] {
    int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    const std::string text = script("written");
    const bool ok = fd >= 0 && ::pwrite(fd, text.data(), text.size(), 0) == ssize_t(text.size());
    if (fd >= 0) ::close(fd);
    return ok;
  };
  auto no_memory_file = [](platform::FsOp op, const std::string& p) {
    return op == platform::FsOp::Open && p == "memfd:installer" ? EACCES : 0;
  };
  struct Case {
    const char* name;
    platform::FaultHook fault;  // on making the copy
    int start_refused;          // the copy's start fails with this
    std::function<bool()> change;
    bool started;
    const char* from;  // what the log says was started
  };
  // A machine set so itself takes the checked file's way every time.
  const char* as_it_runs = no_memory_programs() ? "its private copy" : "its sealed copy in memory";
  const Case cases[] = {
      {"as the system would run it", {}, 0, moved_over, true, as_it_runs},
      {"no memory file can be made", no_memory_file, 0, moved_over, true, "its private copy"},
      {"the memory file may not run", {}, EACCES, moved_over, true, "its private copy"},
      {"no memory file can be made, and the file was written into after its check", no_memory_file, 0,
       written_into, true, "its private copy"},
      {"the memory file may not run, and the file was written into after its check", {}, EACCES, written_into,
       true, "its private copy"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // As a download leaves it: not marked as a program.
    fakes::spit(path, script("checked"));
    fakes::spit(other, script("swapped"));
    ::chmod(path.c_str(), 0600);
    const std::string checked_sha = update::_digest(path);
    platform::set_fault_hook(c.fault);
    update::_set_memory_start_refused(c.start_refused);
    bool changed = false;
    core::offer_operation("run.release_name", [&] {
      changed = c.change();
      return true;
    });
    const int reclaimed_before = reclaimed.load();
    const bool started = update::start_installer(path, int64_t(script("checked").size()), checked_sha);
    platform::set_fault_hook({});
    update::_set_memory_start_refused(0);
    ASSERT_TRUE(changed);
    ASSERT_EQ(started, c.started);
    if (!started) {
      EXPECT_EQ(reclaimed.load(), reclaimed_before + 1) << "the name is taken back";
      EXPECT_EQ(last_warning(), "the installer changed after its check, so it was not started");
      continue;
    }
    std::vector<std::string> said = heard(fifo);
    ASSERT_FALSE(said.empty());
    EXPECT_EQ(said[0], "checked");
    EXPECT_EQ(reclaimed.load(), reclaimed_before);
    std::string from;
    for (const json::Value& row : log::tail(400))
      if (row.is_object() && row.get("msg") && row.get("msg")->string_or("") == "the installer was started")
        from = row.get("d")->get("from")->string_or("");
    EXPECT_EQ(from, c.from);
  }
  core::offer_operation("run.release_name", nullptr);
  core::offer_operation("run.reclaim_name", nullptr);
}

// A script installer reads its own file while it runs: a write into the download in place once it
// has started must not reach it, whichever way it was started.
TEST_F(Installer, AWriteIntoTheDownloadWhileTheInstallerRunsChangesNothingOfWhatRuns) {
  const std::string fifo = top + "/said-running", gate = top + "/gate";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo(gate.c_str(), 0600), 0);
  // The shell reads a script a buffer at a time: the line that speaks lies far past what it has
  // read when it stops at the gate.
  auto script = [&](const std::string& who) {
    std::string s = "#!/bin/sh\nread go < '" + gate + "'\n";
    while (s.size() < 200000) s += "# a line the shell reads past, and then some more of it to read\n";
    return s + "echo " + who + " > '" + fifo + "'\n";
  };
  const std::string path = dir + "/p.run", checked = script("checked"), written = script("written");
  ASSERT_EQ(checked.size(), written.size());
  std::filesystem::create_directories(dir);
  core::offer_operation("run.release_name", [] { return true; });
  core::offer_operation("run.reclaim_name", [] { return true; });
  auto no_memory_file = [](platform::FsOp op, const std::string& p) {
    return op == platform::FsOp::Open && p == "memfd:installer" ? EACCES : 0;
  };
  struct Case {
    const char* name;
    platform::FaultHook fault;
    int start_refused;
  };
  const Case cases[] = {
      {"as the system would run it", {}, 0},
      {"no memory file can be made", no_memory_file, 0},
      {"the memory file may not run", {}, EACCES},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fakes::spit(path, checked);
    ::chmod(path.c_str(), 0700);
    platform::set_fault_hook(c.fault);
    update::_set_memory_start_refused(c.start_refused);
    const bool started = update::start_installer(path, int64_t(checked.size()), update::_digest(path));
    platform::set_fault_hook({});
    update::_set_memory_start_refused(0);
    ASSERT_TRUE(started);
    {
      const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
      ASSERT_GE(fd, 0);
      EXPECT_EQ(::pwrite(fd, written.data(), written.size(), 0), ssize_t(written.size()));
      ::close(fd);
    }
    // Opening the gate waits for the installer to reach it.
    const int g = ::open(gate.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(g, 0);
    EXPECT_EQ(::write(g, "\n", 1), 1);
    ::close(g);
    std::vector<std::string> said = heard(fifo);
    ASSERT_FALSE(said.empty());
    EXPECT_EQ(said[0], "checked");
  }
  core::offer_operation("run.release_name", nullptr);
  core::offer_operation("run.reclaim_name", nullptr);
}

TEST_F(Installer, SetupArguments) {
  std::string programs = local + "/Programs";
  struct Case {
    std::string name;
    bool frozen;
    std::string folder;
    std::vector<std::string> args;
  } cases[] = {
      {"a development run", false, top, {}},
      {"an older name in the default folder", true, programs + "/Corvane", {}},
      {"the other older name", true, programs + "/HALVERY", {}},
      {"an older name's installed tree", true, programs + "/Corvane/bin", {}},
      {"the installed tree", true, programs + "/Pelorin/bin", {"/DIR=" + programs + "/Pelorin/bin"}},
      {"another name there", true, programs + "/Pelorin", {"/DIR=" + programs + "/Pelorin"}},
      {"an older name elsewhere", true, top + "/corvane", {"/DIR=" + top + "/corvane"}},
      {"a folder with blanks", true, top + "/my apps", {"/DIR=" + top + "/my apps"}},
      {"a folder that is not there", true, top + "/none", {}},
  };
  for (const auto& c : cases) {
    if (c.folder != top + "/none") std::filesystem::create_directories(c.folder);
    update::_set_here(update::Here{c.frozen, c.folder});
    EXPECT_EQ(update::setup_arguments(), c.args) << c.name;
  }
}

TEST_F(Installer, TheNameOperationsAnswerFalseWhenMissing) {
  EXPECT_FALSE(update::release_the_name());
  EXPECT_FALSE(update::claim_the_name_again());
  core::offer_operation("run.reclaim_name", [] () -> bool { throw std::runtime_error("x"); });
  EXPECT_FALSE(update::claim_the_name_again());
  core::offer_operation("run.reclaim_name", [] { return true; });
  EXPECT_TRUE(update::claim_the_name_again());
  core::offer_operation("run.reclaim_name", nullptr);
}

}  // namespace
}  // namespace pelorin::testing_update
