// DirWatch on Windows: ReadDirectoryChangesW on the directory, read
// overlapped so that a wait has a time limit.
#include "velder/datasource/aqueue/dir_watch.hpp"

#include <memory>
#include <utility>
#include <vector>

#include "omblen/unicode.hpp"
#include "omblen/win32.hpp"

namespace velder::datasource::aqueue {

namespace {

std::wstring wide(const std::string& s) {
  std::u16string w = omblen::utf8_to_utf16(s);
  return std::wstring(w.begin(), w.end());
}

}  // namespace

bool watch_sees_every_process(const std::string& dir) {
  wchar_t root[MAX_PATH + 1];
  if (!GetVolumePathNameW(wide(dir).c_str(), root, MAX_PATH + 1)) return false;
  const UINT type = GetDriveTypeW(root);
  return type == DRIVE_FIXED || type == DRIVE_REMOVABLE || type == DRIVE_RAMDISK;
}

struct DirWatch::Impl {
  static constexpr DWORD BUFFER = 64 * 1024;  // the most a read over the network takes, too
  HANDLE dir = INVALID_HANDLE_VALUE;
  HANDLE event = nullptr;
  OVERLAPPED overlapped{};
  bool pending = false;
  std::unique_ptr<DWORD[]> buffer = std::make_unique<DWORD[]>(BUFFER / sizeof(DWORD));  // DWORD-aligned
  std::function<bool(std::string_view)> matters;

  ~Impl() {
    if (pending) {
      DWORD got = 0;
      CancelIoEx(dir, &overlapped);
      GetOverlappedResult(dir, &overlapped, &got, TRUE);
    }
    if (event) CloseHandle(event);
    if (dir != INVALID_HANDLE_VALUE) CloseHandle(dir);
  }

  // Starts the next read of changes; false when the directory cannot be read.
  bool start() {
    overlapped = OVERLAPPED{};
    overlapped.hEvent = event;
    ResetEvent(event);
    pending = ReadDirectoryChangesW(dir, buffer.get(), BUFFER, FALSE,
                                    FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_LAST_WRITE, nullptr,
                                    &overlapped, nullptr) != 0;
    return pending;
  }

  // The read completed: true when a change in it matters (or changes were
  // lost, or the directory went).
  bool complete() {
    DWORD got = 0;
    pending = false;
    if (!GetOverlappedResult(dir, &overlapped, &got, FALSE)) return true;
    if (got == 0) return true;  // more changes than the buffer held
    bool arrived = false;
    const auto* bytes = reinterpret_cast<const unsigned char*>(buffer.get());
    for (DWORD at = 0;;) {
      const auto* info = reinterpret_cast<const FILE_NOTIFY_INFORMATION*>(bytes + at);
      if (info->Action == FILE_ACTION_ADDED || info->Action == FILE_ACTION_RENAMED_NEW_NAME ||
          info->Action == FILE_ACTION_MODIFIED) {
        const std::u16string name(info->FileName, info->FileName + info->FileNameLength / sizeof(wchar_t));
        if (matters(omblen::utf16_to_utf8(name))) arrived = true;
      }
      if (info->NextEntryOffset == 0) break;
      at += info->NextEntryOffset;
    }
    return arrived;
  }
};

DirWatch::DirWatch(const std::string& dir, std::function<bool(std::string_view name)> matters)
    : impl_(std::make_unique<Impl>()) {
  impl_->matters = std::move(matters);
  if (!watch_sees_every_process(dir)) return;
  impl_->dir = CreateFileW(wide(dir).c_str(), FILE_LIST_DIRECTORY,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OVERLAPPED, nullptr);
  if (impl_->dir == INVALID_HANDLE_VALUE) return;
  impl_->event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  // Reading from the start: changes between here and the first wait are
  // kept for it.
  if (!impl_->event || !impl_->start()) impl_ = std::make_unique<Impl>();
}

DirWatch::~DirWatch() = default;
DirWatch::DirWatch(DirWatch&&) noexcept = default;
DirWatch& DirWatch::operator=(DirWatch&&) noexcept = default;

bool DirWatch::watching() const { return impl_ && impl_->dir != INVALID_HANDLE_VALUE; }

bool DirWatch::wait(std::chrono::steady_clock::duration limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // A directory that went ends the wait where the read fails; wine keeps
    // the read pending instead, and the caller's recheck bounds the wait.
    if (!impl_->pending && !impl_->start()) return true;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    const DWORD r = WaitForSingleObject(impl_->event, static_cast<DWORD>(left.count()));
    if (r == WAIT_TIMEOUT) return false;
    if (r != WAIT_OBJECT_0) return false;
    if (impl_->complete()) return true;
  }
}

}  // namespace velder::datasource::aqueue
