#include "crash/live_dump.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <utility>

#include "base/read_file.h"
#include "base/time_util.h"
#include "crash/backtrace.h"
#include "crash/crash_dump.h"
#include "crash/minidump_inputs.h"
#include "crash/minidump_writer.h"
#include "logging/logger.h"

namespace {

// How long the threads of a running process may take to stop for its dump; one that has not
// stopped by then (a task in an uninterruptible sleep) is left out of it.
constexpr int64_t kStopBoundMs = 200;

std::string Hex(uint64_t value) {
  char text[24];
  std::snprintf(text, sizeof text, "%lX", static_cast<unsigned long>(value));
  return text;
}

std::string FrameWord(const BacktraceFrame& frame) {
  if (!frame.inModule) return "[anon]+0x" + Hex(frame.address);
  std::string word = frame.module + "+0x" + Hex(frame.moduleOffset);
  if (!frame.symbol.empty()) {
    word += "(" + DemangledSymbol(frame.symbol) + "+0x" + Hex(frame.symbolOffset) + ")";
  }
  return word;
}

// The thread that the dump's exception names: the main thread when it stopped, else the first
// thread that did.
pid_t RequestingThread(pid_t pid, const std::vector<pid_t>& stopped) {
  if (std::find(stopped.begin(), stopped.end(), pid) != stopped.end()) return pid;
  return stopped.empty() ? 0 : stopped.front();
}

// The bytes of a minidump of |pid| whose threads |stopped| are held, and what its line says.
struct BuiltDump {
  std::string bytes;
  size_t threads = 0;
  double startedMs = 0;
};

BuiltDump BuildLiveMinidump(pid_t pid, const std::vector<pid_t>& stopped, uint64_t bytesLeft) {
  BuiltDump built;
  built.startedMs = MonotonicMsFine();
  MinidumpInputs inputs;
  ReadMinidumpInputs(pid, stopped, &inputs);
  inputs.fault.tid = RequestingThread(pid, stopped);
  inputs.fault.signal = static_cast<int>(kMinidumpDumpRequested);
  inputs.maxBytes = std::min(bytesLeft, kMinidumpMaxBytes);
  ProcMemory memory(pid);
  built.bytes = BuildMinidump(inputs, memory);
  built.threads = inputs.threads.size();
  return built;
}

// Saves the dump once the process runs again; its path, or empty.
std::string SaveLiveMinidump(pid_t pid, const BuiltDump& built) {
  const std::string comm = Chomped(ReadWholeFile("/proc/" + std::to_string(pid) + "/comm"));
  std::string path = MinidumpStore::instance().save(pid, comm, built.bytes);
  if (!path.empty()) {
    char took[32];
    std::snprintf(took, sizeof took, "%.1f", MonotonicMsFine() - built.startedMs);
    Logger::instance()->log(FINE, "Minidump of process " + std::to_string(pid) + " (" +
                                      std::to_string(built.threads) + " threads, " +
                                      std::to_string(built.bytes.size()) + " bytes) written in " +
                                      took + " ms: " + path);
  }
  return path;
}

// Reads the frames of every thread of |stopped|, by thread id.
std::vector<LiveThreadFrames> EveryThreadsFrames(pid_t pid, std::vector<pid_t> stopped,
                                                 int maxFrames) {
  std::sort(stopped.begin(), stopped.end());
  std::vector<LiveThreadFrames> frames;
  for (pid_t tid : stopped) {
    LiveThreadFrames thread;
    thread.tid = tid;
    thread.name = Chomped(
        ReadWholeFile("/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/comm"));
    thread.frames = FramesWithSymbols(pid, tid, maxFrames);
    frames.push_back(std::move(thread));
  }
  return frames;
}

}  // namespace

std::string FramesWithSymbols(pid_t pid, pid_t tid, int maxFrames) {
  BacktraceOptions options;
  options.maxFrames = maxFrames;
  const BacktraceResult result = UnwindThread(pid, tid, false, options);
  std::string text;
  for (const BacktraceFrame& frame : result.frames) {
    if (!text.empty()) text += ' ';
    text += FrameWord(frame);
  }
  return text;
}

LiveDump DumpRunningProcess(pid_t pid, const LiveDumpRequest& request,
                            std::deque<QueuedStatus>* queued) {
  LiveDump dump;
  // The bound first: once it is reached, no minidump is built (the frames still are).
  const std::optional<uint64_t> left =
      request.minidump ? MinidumpStore::instance().bytesLeft() : std::nullopt;
  ThreadStopper::Options options;
  options.boundMs = kStopBoundMs;
  options.isStarted = request.isStarted;
  ThreadStopper stopper(pid, 0, options);
  const std::vector<pid_t> stopped = stopper.stopAll();
  dump.threads = stopped.size();
  BuiltDump built;
  const bool minidump = left.has_value() && !stopped.empty();
  if (!stopped.empty()) {
    if (request.mainFrames > 0 && RequestingThread(pid, stopped) == pid) {
      dump.mainFrames = FirstFramesText(pid, pid, request.mainFrames);
    }
    if (request.everyThread) dump.frames = EveryThreadsFrames(pid, stopped, request.maxFrames);
    if (minidump) built = BuildLiveMinidump(pid, stopped, *left);
  }
  stopper.resumeAll();
  for (const QueuedStatus& status : stopper.queued()) queued->push_back(status);
  if (minidump) dump.minidump = SaveLiveMinidump(pid, built);
  return dump;
}
