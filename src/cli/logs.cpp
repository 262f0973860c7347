#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "cli/command.h"
#include "cli/output.h"
#include "config/config.h"
#include "platform/host.h"
#include "platform/signals.h"

namespace mirelock::cli {
namespace {

// Flag values of one `logs` run.
struct LogsOptions {
  int Lines = 50;       // --lines/-n
  bool Follow = false;  // --follow/-f: as tail does, only when asked for
};

constexpr auto kFollowPoll = std::chrono::milliseconds(100);

core::Error openError(const std::string& path) {
  return core::Wrapf(core::FromErrno(errno), "failed to open log file {}", path);
}

// The offset where the last n lines of the file begin. A last line without a line end counts
// as a line. Reads backwards in blocks, so a large log costs only its tail.
std::streamoff tailStart(std::ifstream& in, std::streamoff size, int n) {
  if (n <= 0) return size;
  constexpr std::streamoff kBlock = 64 * 1024;
  std::string block;
  std::streamoff pos = size;
  int seen = 0;
  while (pos > 0) {
    const std::streamoff len = std::min(kBlock, pos);
    pos -= len;
    block.resize(static_cast<size_t>(len));
    in.seekg(pos);
    in.read(block.data(), len);
    for (std::streamoff i = len - 1; i >= 0; --i) {
      if (block[static_cast<size_t>(i)] != '\n') continue;
      // The line end that closes the file's last line starts no line of its own.
      if (pos + i == size - 1) continue;
      if (++seen == n) return pos + i + 1;
    }
  }
  return 0;
}

// Copies the file from offset to its end to standard output; returns the new end.
std::streamoff copyFrom(const std::string& path, std::streamoff offset) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return offset;
  in.seekg(0, std::ios::end);
  const std::streamoff size = in.tellg();
  // A file that shrank was truncated or replaced: start again from its beginning.
  if (size < offset) offset = 0;
  if (size == offset) return offset;
  in.seekg(offset);
  // In blocks, so that following a log that was replaced by a large one stays small.
  std::string block(64 * 1024, '\0');
  while (offset < size) {
    in.read(block.data(), std::min<std::streamoff>(block.size(), size - offset));
    const std::streamsize got = in.gcount();
    if (got <= 0) break;
    printText(std::string_view(block.data(), static_cast<size_t>(got)));
    offset += got;
  }
  return offset;
}

core::Status runLogs(const LogsOptions& opts) {
  if (!platform::LogsCommandAvailable()) {
    return core::Fail(
        core::Errorf("logs command not supported on {} — check your service manager logs manually",
                     MIRELOCK_CLI_TARGET_OS));
  }
  const std::string path = config::LoadOrDefault().Logging.File;
  if (path.empty()) {
    return core::Fail(
        "no log file configured: set one with 'mirelock config set logging.file <path>'");
  }
  std::error_code ec;
  if (std::filesystem::is_directory(path, ec)) {
    return core::Fail(core::Errorf("failed to open log file {}: is a directory", path));
  }
  std::streamoff end;
  {
    std::ifstream in(path, std::ios::binary);
    if (!in) return core::Fail(openError(path));
    in.seekg(0, std::ios::end);
    const std::streamoff size = in.tellg();
    end = copyFrom(path, tailStart(in, size, opts.Lines));
  }
  if (!opts.Follow) return {};

  // Until Ctrl+C or a termination request, which end the command normally.
  platform::InterruptWatch interrupts;
  const core::Context forever;
  while (!interrupts.Wait(forever.WithTimeout(kFollowPoll))) end = copyFrom(path, end);
  return {};
}

}  // namespace

void registerLogsCommands(Command& root) {
  // Lives as long as the command tree that fills it.
  auto opts = std::make_shared<LogsOptions>();
  Command& logs = root.AddCommand({
      .Use = "logs",
      .short_ = "Show agent logs",
      .long_ = "Show the last lines of the agent's log file (logging.file); with --follow,\n"
               "keep printing new lines until interrupted.\n"
               "\n"
               "Set the log file with: mirelock config set logging.file <path>",
      .Run = [opts](Command&, const Args&) { return runLogs(*opts); },
  });
  logs.IntFlag(&opts->Lines, "lines", 'n', "Number of recent log lines to show");
  logs.BoolFlag(&opts->Follow, "follow", 'f', "Follow log output (Ctrl+C to stop)");
}

}  // namespace mirelock::cli
