// File primitives the kept-file replace and the settings file stand on, with the seams tests use.
//
// On Linux a rename over a file another program holds open simply succeeds, and a disk rarely
// fails on cue, so the retries and refusals of the callers cannot be reached from outside. Every
// operation here first asks the fault hook, which tests set to make one operation on one path fail
// with a chosen errno; pause() goes through a sleeper tests replace so retries cost no real time.
// Both hooks are process-wide; set them only from a test's own thread before the code under test
// runs, and clear them after. Every call here is safe from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace pelorin::platform {

enum class FsOp { Open, Read, Write, Sync, Rename, Remove, Mkdir };

// Answers 0 to let the operation run, or an errno to fail it with.
using FaultHook = std::function<int(FsOp op, const std::string& path)>;
void set_fault_hook(FaultHook hook);
// The errno the hook asks for, 0 without a hook.
int injected_fault(FsOp op, const std::string& path);

// Sleeps `seconds` (steady clock), or hands them to the sleeper tests installed.
using Sleeper = std::function<void(double seconds)>;
void set_sleeper(Sleeper sleeper);
void pause(double seconds);

// The whole file, or the errno of the failed open/read.
struct ReadResult {
  int err = 0;  // 0 when read
  std::string bytes;
};
ReadResult read_file(const std::string& path);

// Creates (or empties) `path` with `mode`, writes `bytes`, fsyncs and closes it.
// Answers 0 or the errno of the step that failed (the file may then hold part of the bytes).
int write_file_synced(const std::string& path, std::string_view bytes, unsigned mode);

// rename(2), replacing `to`. Answers 0 or errno. The Rename hook is asked with `to`.
int rename_replace(const std::string& from, const std::string& to);
// Renames only when `to` does not exist (EEXIST otherwise). The Rename hook is asked with `to`.
int rename_noreplace(const std::string& from, const std::string& to);
// unlink(2); 0 or errno.
int remove_file(const std::string& path);
// fsync of a folder, so a rename inside it survives a power cut. Failures are ignored.
void sync_dir(const std::string& dir) noexcept;
// mkdir -p with `mode` for the folders it makes; 0 or errno.
int make_dirs(const std::string& path, unsigned mode);

// `n` lower-case hexadecimal digits from the system's random source.
std::string random_hex(int n);

}  // namespace pelorin::platform
