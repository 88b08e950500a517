// run_process on Windows: CreateProcessW with a UTF-16 command line, named
// pipes read overlapped for the captured output, and a job object holding the
// child and everything it starts, so that a time-out ends the whole tree.
#include "tarvo/executor/process.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <utility>

#include "omblen/errors.hpp"
#include "omblen/unicode.hpp"
#include "omblen/win32.hpp"
#include "tarvo/executor/process_text.hpp"

namespace tarvo::executor {

namespace {

using Clock = std::chrono::steady_clock;

std::wstring wide(const std::string& s) {
  std::u16string w = omblen::utf8_to_utf16(s);
  return std::wstring(w.begin(), w.end());
}

omblen::IOError win_error(DWORD code, const std::string& path = {}) {
  wchar_t* text = nullptr;
  DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
      code, 0, reinterpret_cast<LPWSTR>(&text), 0, nullptr);
  std::string message = "Unknown error";
  if (n != 0 && text) {
    while (n > 0 &&
           (text[n - 1] == L'\r' || text[n - 1] == L'\n' || text[n - 1] == L'.' || text[n - 1] == L' '))
      --n;
    message = omblen::utf16_to_utf8(std::u16string(text, text + n));
  }
  if (text) LocalFree(text);
  std::string full = fmt::format("[WinError {}] {}", code, message);
  if (!path.empty()) full += fmt::format(": '{}'", path);
  return omblen::IOError(full, static_cast<int>(code));
}

class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE h) noexcept : h_(h == INVALID_HANDLE_VALUE ? nullptr : h) {}
  ~Handle() {
    if (h_) CloseHandle(h_);
  }
  Handle(Handle&& o) noexcept : h_(std::exchange(o.h_, nullptr)) {}
  Handle& operator=(Handle&& o) noexcept {
    if (this != &o) {
      if (h_) CloseHandle(h_);
      h_ = std::exchange(o.h_, nullptr);
    }
    return *this;
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  HANDLE get() const noexcept { return h_; }
  explicit operator bool() const noexcept { return h_ != nullptr; }

 private:
  HANDLE h_ = nullptr;
};

// The reading end of a pipe the child writes to, read overlapped so that one
// thread waits on the child, both pipes and the deadline at once.
class PipeReader {
 public:
  // Returns the inheritable writing end for the child.
  Handle open() {
    static std::atomic<unsigned> counter{0};
    const std::wstring name = L"\\\\.\\pipe\\tarvo-run-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
                              std::to_wstring(counter.fetch_add(1));
    read_ = Handle(CreateNamedPipeW(
        name.c_str(), PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
        PIPE_TYPE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, 0, 65536, 0, nullptr));
    if (!read_) throw win_error(GetLastError());
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    Handle write(
        CreateFileW(name.c_str(), GENERIC_WRITE, 0, &inherit, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!write) throw win_error(GetLastError());
    event_ = Handle(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!event_) throw win_error(GetLastError());
    open_ = true;
    return write;
  }
  ~PipeReader() { cancel(); }
  PipeReader() = default;
  PipeReader(const PipeReader&) = delete;
  PipeReader& operator=(const PipeReader&) = delete;

  bool is_open() const noexcept { return open_; }
  HANDLE event() const noexcept { return event_.get(); }
  const std::string& bytes() const noexcept { return bytes_; }

  // Starts the next read unless one is pending.
  void start() {
    if (!open_ || pending_) return;
    overlapped_ = OVERLAPPED{};
    overlapped_.hEvent = event_.get();
    if (ReadFile(read_.get(), buffer_.get(), BUFFER, nullptr, &overlapped_) ||
        GetLastError() == ERROR_IO_PENDING) {
      pending_ = true;
    } else {
      open_ = false;  // broken pipe: every writer has closed
    }
  }

  // The pending read completed (its event is set): keeps the bytes and starts
  // the next read.
  void complete() {
    DWORD got = 0;
    pending_ = false;
    if (GetOverlappedResult(read_.get(), &overlapped_, &got, FALSE)) {
      bytes_.append(buffer_.get(), got);
      start();
    } else {
      open_ = false;
    }
  }

  // Stops a pending read; the buffer may be freed afterwards.
  void cancel() noexcept {
    if (pending_) {
      DWORD got = 0;
      CancelIoEx(read_.get(), &overlapped_);
      GetOverlappedResult(read_.get(), &overlapped_, &got, TRUE);
      pending_ = false;
    }
    open_ = false;
  }

 private:
  static constexpr DWORD BUFFER = 65536;
  Handle read_, event_;
  OVERLAPPED overlapped_{};
  std::unique_ptr<char[]> buffer_ = std::make_unique<char[]>(BUFFER);
  std::string bytes_;
  bool open_ = false;
  bool pending_ = false;
};

// The job holding the child's tree. Whatever ends the run early ends the
// tree; after a normal exit what the child left running goes on, as on POSIX.
class JobGuard {
 public:
  JobGuard() : job_(CreateJobObjectW(nullptr, nullptr)) {
    if (!job_) throw win_error(GetLastError());
    set_kill_on_close(true);
  }
  ~JobGuard() {
    if (armed_) TerminateJobObject(job_.get(), 1);
  }
  JobGuard(const JobGuard&) = delete;
  JobGuard& operator=(const JobGuard&) = delete;
  HANDLE get() const noexcept { return job_.get(); }
  void kill() noexcept { TerminateJobObject(job_.get(), 1); }
  // The child exited by itself: closing the job must not end its survivors.
  void release() noexcept {
    armed_ = false;
    set_kill_on_close(false);
  }

 private:
  void set_kill_on_close(bool on) noexcept {
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = on ? JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE : 0;
    SetInformationJobObject(job_.get(), JobObjectExtendedLimitInformation, &limits, sizeof limits);
  }
  Handle job_;
  bool armed_ = true;
};

// An inheritable copy of one of the agent's standard handles, or of the null
// device when it has none (a service has no console).
Handle inheritable_std(DWORD which) {
  HANDLE own = GetStdHandle(which);
  HANDLE copy = nullptr;
  if (own && own != INVALID_HANDLE_VALUE &&
      DuplicateHandle(GetCurrentProcess(), own, GetCurrentProcess(), &copy, 0, TRUE, DUPLICATE_SAME_ACCESS))
    return Handle(copy);
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  Handle null(CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                          OPEN_EXISTING, 0, nullptr));
  if (!null) throw win_error(GetLastError(), "NUL");
  return null;
}

std::vector<wchar_t> environment_block(const std::map<std::string, std::string>& env) {
  std::vector<wchar_t> block;
  for (const auto& [k, v] : env) {
    std::wstring entry = wide(k + "=" + v);
    block.insert(block.end(), entry.begin(), entry.end());
    block.push_back(L'\0');
  }
  if (block.empty()) block.push_back(L'\0');
  block.push_back(L'\0');
  return block;
}

}  // namespace

ProcessResult run_process(const std::vector<std::string>& args, const RunOptions& options) {
  if (args.empty()) throw omblen::ValueError("No program to run");

  PipeReader out_reader, err_reader;
  Handle child_in = inheritable_std(STD_INPUT_HANDLE), child_out, child_err;
  if (options.output == Output::Inherit) {
    child_out = inheritable_std(STD_OUTPUT_HANDLE);
    child_err = inheritable_std(STD_ERROR_HANDLE);
  } else {
    child_out = out_reader.open();
    child_err = options.output == Output::Capture ? err_reader.open() : Handle();
  }
  HANDLE err_handle = child_err ? child_err.get() : child_out.get();

  // The child inherits these handles only, not whatever else of the agent's
  // (sockets, log files, other runs' pipes) is inheritable at the moment.
  std::vector<HANDLE> inherited{child_in.get(), child_out.get()};
  if (child_err) inherited.push_back(child_err.get());
  SIZE_T list_size = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &list_size);
  std::vector<unsigned char> list_storage(list_size);
  auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(list_storage.data());
  if (!InitializeProcThreadAttributeList(attributes, 1, 0, &list_size)) throw win_error(GetLastError());
  std::unique_ptr<_PROC_THREAD_ATTRIBUTE_LIST, decltype(&DeleteProcThreadAttributeList)> attributes_guard(
      attributes, &DeleteProcThreadAttributeList);
  if (!UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited.data(),
                                 inherited.size() * sizeof(HANDLE), nullptr, nullptr))
    throw win_error(GetLastError());

  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = child_in.get();
  startup.StartupInfo.hStdOutput = child_out.get();
  startup.StartupInfo.hStdError = err_handle;
  startup.lpAttributeList = attributes;

  std::wstring line = wide(windows_command_line(args));
  std::optional<std::vector<wchar_t>> env;
  if (options.env) env = environment_block(*options.env);

  JobGuard job;
  PROCESS_INFORMATION info{};
  // Suspended until it is in the job, so that nothing it starts escapes.
  const DWORD flags = CREATE_UNICODE_ENVIRONMENT | CREATE_SUSPENDED | CREATE_NEW_PROCESS_GROUP |
                      EXTENDED_STARTUPINFO_PRESENT | CREATE_NO_WINDOW;
  if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, flags, env ? env->data() : nullptr,
                      nullptr, &startup.StartupInfo, &info))
    throw win_error(GetLastError(), args[0]);
  Handle process(info.hProcess), thread(info.hThread);
  if (!AssignProcessToJobObject(job.get(), process.get())) {
    const DWORD code = GetLastError();
    TerminateProcess(process.get(), 1);
    WaitForSingleObject(process.get(), INFINITE);
    throw win_error(code, args[0]);
  }
  ResumeThread(thread.get());
  // Our copies of the child's ends, so that the pipes break when it is done.
  child_in = Handle();
  child_out = Handle();
  child_err = Handle();

  // A plain time point rather than an optional one: GCC 12 at -O3 takes the
  // optional's value for uninitialised.
  const bool limited = options.time_limit.has_value();
  const Clock::time_point deadline = limited ? Clock::now() + *options.time_limit : Clock::time_point::max();
  out_reader.start();
  err_reader.start();
  bool exited = false;
  while (true) {
    std::vector<HANDLE> waits;
    std::vector<PipeReader*> readers;
    if (!exited) waits.push_back(process.get());
    for (PipeReader* r : {&out_reader, &err_reader})
      if (r->is_open()) {
        waits.push_back(r->event());
        readers.push_back(r);
      }
    if (waits.empty()) break;
    DWORD wait_ms = INFINITE;
    if (limited) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      wait_ms = static_cast<DWORD>(std::max<long long>(left, 0));
    }
    DWORD r = WaitForMultipleObjects(static_cast<DWORD>(waits.size()), waits.data(), FALSE, wait_ms);
    if (r == WAIT_TIMEOUT) {
      if (!exited) {
        job.kill();
        WaitForSingleObject(process.get(), INFINITE);
        throw ProcessTimeout(args, *options.time_limit);
      }
      // The child is done; something it left running still holds the
      // output open. What arrived so far is the output.
      break;
    }
    if (r == WAIT_FAILED || r >= WAIT_OBJECT_0 + waits.size()) throw win_error(GetLastError());
    std::size_t index = r - WAIT_OBJECT_0;
    if (!exited && index == 0) {
      exited = true;
      continue;
    }
    readers[index - (exited ? 0 : 1)]->complete();
  }
  out_reader.cancel();
  err_reader.cancel();
  if (!exited) WaitForSingleObject(process.get(), INFINITE);
  DWORD code = 0;
  GetExitCodeProcess(process.get(), &code);
  job.release();

  ProcessResult result;
  result.args = args;
  result.return_code = static_cast<int>(code);
  if (options.output != Output::Inherit) result.out = output_text(out_reader.bytes(), args);
  if (options.output == Output::Capture) result.err = output_text(err_reader.bytes(), args);
  if (options.check && result.return_code != 0) throw ProcessError(std::move(result));
  return result;
}

}  // namespace tarvo::executor
