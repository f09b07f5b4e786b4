// One interface's byte counters, read from files kept open until the kernel or the adapter map
// reports a change.
#include <fcntl.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "platform/posix/posix_backends.h"

namespace brim::platform::posix {

namespace {

// More names than the service ever asks for: a careless caller cannot make the kept set grow.
constexpr size_t kMaxKept = 32;
// Reads of waiting notices per look; whatever is left counts as a change again next time.
constexpr int kMaxDrainReads = 64;
constexpr uint32_t kFolderEvents = IN_CREATE | IN_DELETE | IN_MODIFY | IN_CLOSE_WRITE |
                                   IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF |
                                   IN_ONLYDIR;
// While the folder is missing, its parent tells when it appears.
constexpr uint32_t kParentEvents =
    IN_CREATE | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

// A name the kernel accepts for a device, so the path stays inside the interfaces' folder.
bool IsDeviceName(const std::string& name) {
  if (name.empty() || name.size() >= IFNAMSIZ || name == "." || name == "..") return false;
  return std::none_of(name.begin(), name.end(), [](char c) {
    return c == '/' || c == ':' || c == '\0' || c == ' ' || (c >= '\t' && c <= '\r');
  });
}

bool MeansGone(int error) { return error == ENOENT || error == ENODEV || error == ENOTDIR; }

std::optional<uint64_t> ReadNumber(int fd, int& error) {
  std::array<char, 32> text{};
  ssize_t got = -1;
  for (int attempt = 0; attempt < 3 && got < 0; ++attempt) {
    got = ::pread(fd, text.data(), text.size() - 1, 0);
    if (got < 0 && errno != EINTR) break;
  }
  if (got <= 0) {
    error = got < 0 ? errno : ENODATA;
    return std::nullopt;
  }
  char* end = nullptr;
  const unsigned long long value = std::strtoull(text.data(), &end, 10);
  if (end == text.data()) {
    error = EINVAL;
    return std::nullopt;
  }
  return static_cast<uint64_t>(value);
}

// Reads every notice waiting on `fd`; true when there was one, or some were lost.
bool Drain(int fd) {
  alignas(inotify_event) std::array<char, 8192> buffer{};
  bool any = false;
  for (int i = 0; i < kMaxDrainReads; ++i) {
    const ssize_t got = ::read(fd, buffer.data(), buffer.size());
    if (got > 0) {
      any = true;
    } else if (got < 0 && errno == EINTR) {
      continue;
    } else if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      return any;
    } else {
      return true;  // ENOBUFS: the kernel dropped notices
    }
  }
  return true;
}

Error SystemError(const std::string& what, int error) {
  return MakeError(what + ": " + std::generic_category().message(error), error);
}

}  // namespace

struct InterfaceCounterReader::Files {
  std::string device;
  int received = -1;
  int sent = -1;
  Files() = default;
  Files(const Files&) = delete;
  Files& operator=(const Files&) = delete;
  ~Files() {
    if (received >= 0) ::close(received);
    if (sent >= 0) ::close(sent);
  }
};

InterfaceCounterReader::InterfaceCounterReader(std::string sys_class_net, std::string adapter_map)
    : sys_class_net_(std::move(sys_class_net)), adapter_map_(std::move(adapter_map)) {}

InterfaceCounterReader::~InterfaceCounterReader() {
  Unwatch();
  if (netlink_ >= 0) ::close(netlink_);
}

void InterfaceCounterReader::Unwatch() {
  // Closing drops the watch and its queue at once (a removed watch would queue a notice).
  if (inotify_ >= 0) ::close(inotify_);
  inotify_ = -1;
  watch_ = -1;
}

bool InterfaceCounterReader::TakeChanges() {
  if (!tried_netlink_) {
    tried_netlink_ = true;
    netlink_ = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
    sockaddr_nl local{};
    local.nl_family = AF_NETLINK;
    local.nl_groups = RTMGRP_LINK;
    if (netlink_ >= 0 && ::bind(netlink_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
      ::close(netlink_);
      netlink_ = -1;
    }
  }
  watching_ = false;
  if (netlink_ < 0) return true;
  bool changed = false;
  if (watch_ < 0) {
    if (inotify_ < 0) inotify_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (inotify_ < 0) return true;
    watch_ = ::inotify_add_watch(inotify_, adapter_map_.c_str(), kFolderEvents);
    if (watch_ < 0 && errno == ENOENT) {
      const std::string parent = std::filesystem::path(adapter_map_).parent_path().string();
      watch_ = ::inotify_add_watch(inotify_, parent.c_str(), kParentEvents);
    }
    if (watch_ < 0) return true;
    changed = true;  // what was kept dates from before the watch
  }
  std::array<pollfd, 2> waiting{pollfd{netlink_, POLLIN, 0}, pollfd{inotify_, POLLIN, 0}};
  if (::poll(waiting.data(), waiting.size(), 0) < 0) return true;
  if (waiting[0].revents != 0 && Drain(netlink_)) changed = true;
  if (waiting[1].revents != 0 && Drain(inotify_)) {
    // The folder may have appeared or gone: watch afresh next time.
    Unwatch();
    return true;
  }
  watching_ = true;
  return changed;
}

Result<std::shared_ptr<const InterfaceCounterReader::Files>> InterfaceCounterReader::Locate(
    const std::string& name) const {
  const auto map = ReadAdapterMap(adapter_map_);
  // As Counters() names them: a mapped device under its adapter's name only.
  std::vector<std::string> devices;
  for (const auto& [device, adapter] : map) {
    if (adapter == name) devices.push_back(device);
  }
  if (std::none_of(map.begin(), map.end(),
                   [&name](const auto& entry) { return entry.first == name; })) {
    devices.push_back(name);
  }
  for (const auto& device : devices) {
    if (!IsDeviceName(device)) continue;
    const std::string statistics = sys_class_net_ + "/" + device + "/statistics/";
    auto files = std::make_shared<Files>();
    files->device = device;
    files->received = ::open((statistics + "rx_bytes").c_str(), O_RDONLY | O_CLOEXEC);
    if (files->received >= 0) {
      files->sent = ::open((statistics + "tx_bytes").c_str(), O_RDONLY | O_CLOEXEC);
    }
    if (files->sent >= 0) return std::shared_ptr<const Files>(std::move(files));
    const int error = errno;
    if (!MeansGone(error)) return SystemError("open counters of " + device, error);
  }
  return std::shared_ptr<const Files>();
}

Result<std::optional<InterfaceCounters>> InterfaceCounterReader::Read(const std::string& name) {
  // A second look only when the device went away between finding and reading it.
  for (int attempt = 0; attempt < 2; ++attempt) {
    std::shared_ptr<const Files> files;
    {
      std::lock_guard lock(mutex_);
      if (TakeChanges() || attempt > 0) kept_.clear();
      if (auto found = kept_.find(name); found != kept_.end()) {
        files = found->second;
      } else {
        auto located = Locate(name);
        if (!located) return located.error();
        files = std::move(*located);
        if (watching_) {
          if (kept_.size() >= kMaxKept) kept_.clear();
          kept_.emplace(name, files);
        }
      }
    }
    if (!files) return std::optional<InterfaceCounters>();
    int error = 0;
    const auto received = ReadNumber(files->received, error);
    const auto sent = received ? ReadNumber(files->sent, error) : std::nullopt;
    if (received && sent) return std::optional<InterfaceCounters>({name, *received, *sent});
    if (!MeansGone(error)) return SystemError("read counters of " + files->device, error);
  }
  return std::optional<InterfaceCounters>();
}

}  // namespace brim::platform::posix
