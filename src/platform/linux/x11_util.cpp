#include "platform/linux/x11_util.h"

#include <X11/Xatom.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "core/log.h"

namespace moxu::x11 {

namespace {

// Xlib has one error handler for the whole process, so the handler looks up which of our
// connections the error belongs to. Connections that are not ours (GTK's, Cairo's) go on to the
// handler that was there before.
struct ConnectionState {
    ErrorTrap* innermost = nullptr;
    std::atomic<bool> broken{false};
};

std::mutex g_registry_mutex;
std::unordered_map<Display*, std::unique_ptr<ConnectionState>>& registry() {
    static std::unordered_map<Display*, std::unique_ptr<ConnectionState>> map;
    return map;
}
XErrorHandler g_previous_handler = nullptr;
XIOErrorHandler g_previous_io_handler = nullptr;
std::once_flag g_install_once;

ConnectionState* state_of(Display* display) {
    auto it = registry().find(display);
    return it == registry().end() ? nullptr : it->second.get();
}

void io_error_exit(Display*, void* user_data) {
    // Returning instead of exiting leaves the connection dead; its thread sees broken() and ends.
    static_cast<ConnectionState*>(user_data)->broken.store(true);
}

// Xlib's default reaction to a lost connection is to end the process. For our connections the
// handler returns instead; Xlib then calls the connection's exit handler, which marks it broken.
int connection_lost(Display* display) {
    {
        std::lock_guard lock(g_registry_mutex);
        if (state_of(display)) return 0;
    }
    return g_previous_io_handler ? g_previous_io_handler(display) : 0;
}

}  // namespace

int trap_error(Display* display, XErrorEvent* event) {
    {
        std::lock_guard lock(g_registry_mutex);
        if (ConnectionState* state = state_of(display)) {
            if (ErrorTrap* trap = state->innermost) {
                if (trap->error_code_ == 0) {
                    trap->error_code_ = event->error_code;
                    trap->request_code_ = event->request_code;
                }
            } else {
                LOG_WARN("X error {} on request {}.{} (resource 0x{:x})", int(event->error_code),
                         int(event->request_code), int(event->minor_code), event->resourceid);
            }
            return 0;
        }
    }
    return g_previous_handler ? g_previous_handler(display, event) : 0;
}

XDisplay::XDisplay(Display* d) : display_(d) {}

Result<XDisplay> XDisplay::open(const char* name) {
    std::call_once(g_install_once, [] {
        // Each connection stays on one thread, but Xlib's own shared state (extension records,
        // handlers) must be locked when several threads hold connections.
        XInitThreads();
        g_previous_handler = XSetErrorHandler(&trap_error);
        g_previous_io_handler = XSetIOErrorHandler(&connection_lost);
    });
    Display* d = XOpenDisplay(name);
    if (!d) {
        const char* shown = name ? name : std::getenv("DISPLAY");
        return fail(fmt::format("Cannot open X display {}", shown ? shown : "(DISPLAY not set)"));
    }
    auto state = std::make_unique<ConnectionState>();
    XSetIOErrorExitHandler(d, &io_error_exit, state.get());
    {
        std::lock_guard lock(g_registry_mutex);
        registry()[d] = std::move(state);
    }
    return XDisplay(d);
}

XDisplay::~XDisplay() { reset(); }

XDisplay::XDisplay(XDisplay&& other) noexcept : display_(other.display_) { other.display_ = nullptr; }

XDisplay& XDisplay::operator=(XDisplay&& other) noexcept {
    if (this != &other) {
        reset();
        display_ = other.display_;
        other.display_ = nullptr;
    }
    return *this;
}

bool XDisplay::broken() const {
    if (!display_) return true;
    std::lock_guard lock(g_registry_mutex);
    ConnectionState* state = state_of(display_);
    return state && state->broken.load();
}

void XDisplay::reset() {
    if (!display_) return;
    XCloseDisplay(display_);
    {
        std::lock_guard lock(g_registry_mutex);
        registry().erase(display_);
    }
    display_ = nullptr;
}

Atom intern_atom(Display* display, const char* name, bool only_if_exists) {
    return XInternAtom(display, name, only_if_exists ? True : False);
}

std::string atom_name(Display* display, Atom atom) {
    if (atom == 0) return "None";
    ErrorTrap trap(display);
    char* name = XGetAtomName(display, atom);
    if (!name) return fmt::format("atom {}", atom);
    std::string out(name);
    XFree(name);
    return out;
}

ErrorTrap::ErrorTrap(Display* display) : display_(display) {
    std::lock_guard lock(g_registry_mutex);
    if (ConnectionState* state = state_of(display_)) {
        outer_ = state->innermost;
        state->innermost = this;
    }
}

ErrorTrap::~ErrorTrap() {
    // Errors of requests made inside the trap must land here, not in the next one.
    XSync(display_, False);
    std::lock_guard lock(g_registry_mutex);
    if (ConnectionState* state = state_of(display_); state && state->innermost == this) state->innermost = outer_;
}

int ErrorTrap::sync() {
    XSync(display_, False);
    return error_code_;
}

std::string error_text(Display* display, int error_code) {
    char buffer[256] = {};
    XGetErrorText(display, error_code, buffer, sizeof buffer);
    return buffer;
}

WakeFd::WakeFd() : fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

WakeFd::~WakeFd() {
    if (fd_ >= 0) close(fd_);
}

void WakeFd::notify() {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = write(fd_, &one, sizeof one);
}

void WakeFd::drain() {
    uint64_t value;
    [[maybe_unused]] ssize_t n = read(fd_, &value, sizeof value);
}

WaitResult wait(Display* display, WakeFd* wake, std::optional<std::chrono::milliseconds> timeout) {
    XFlush(display);
    if (XPending(display) > 0) return WaitResult::x_events;
    pollfd fds[2] = {{ConnectionNumber(display), POLLIN, 0}, {wake ? wake->fd() : -1, POLLIN, 0}};
    const int ms = timeout ? int(std::max<long long>(0, timeout->count())) : -1;
    int n;
    do {
        n = poll(fds, wake ? 2 : 1, ms);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return WaitResult::failed;
    if (n == 0) return WaitResult::timeout;
    if (wake && (fds[1].revents & POLLIN)) return WaitResult::woken;
    if (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) return WaitResult::failed;
    return WaitResult::x_events;
}

std::optional<std::vector<unsigned long>> read_property32(Display* display, Window window, Atom property,
                                                          Atom type) {
    ErrorTrap trap(display);
    Atom actual_type = 0;
    int actual_format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    const int rc = XGetWindowProperty(display, window, property, 0, 1024, False, type, &actual_type,
                                      &actual_format, &count, &after, &data);
    std::optional<std::vector<unsigned long>> out;
    if (rc == 0 && data && actual_type == type && actual_format == 32) {
        const auto* items = reinterpret_cast<const unsigned long*>(data);
        out.emplace(items, items + count);
    }
    if (data) XFree(data);
    return out;
}

}  // namespace moxu::x11

// X-Resource has no client library on this system; its one request we need is small enough to
// speak through Xlib's extension plumbing.
#include <X11/Xlibint.h>
#include <X11/extensions/XResproto.h>
#undef min
#undef max

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <linux/unix_diag.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <algorithm>
#include <cinttypes>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <set>

namespace moxu::x11 {

namespace {

// The process ids the server recorded when the clients connected (local clients only): of the
// client that made `window`, or of every client when `window` is 0.
std::vector<int> xres_client_pids(Display* dpy, Window window) {
    Display* display = dpy;  // the request macros name the connection `dpy`
    int opcode = 0, event_base = 0, error_base = 0;
    if (!XQueryExtension(display, XRES_NAME, &opcode, &event_base, &error_base)) return {};
    ErrorTrap trap(display);
    std::vector<int> pids;
    LockDisplay(display);
    xXResQueryClientIdsReq* req;
    GetReq(XResQueryClientIds, req);
    req->reqType = uint8_t(opcode);
    req->XResReqType = X_XResQueryClientIds;
    req->numSpecs = 1;
    req->length += sz_xXResClientIdSpec / 4;
    xXResClientIdSpec spec{uint32_t(window), X_XResLocalClientPIDMask};
    _XSend(display, reinterpret_cast<const char*>(&spec), sz_xXResClientIdSpec);
    xXResQueryClientIdsReply reply;
    if (_XReply(display, reinterpret_cast<xReply*>(&reply), 0, xFalse)) {
        const size_t bytes = size_t(reply.length) * 4;
        std::vector<uint32_t> body(bytes / 4);
        if (bytes > 0) _XRead(display, reinterpret_cast<char*>(body.data()), long(bytes));
        // Each value: client, mask, length of the value in bytes, then the value as CARD32s.
        size_t i = 0;
        for (uint32_t n = 0; n < reply.numIds && i + 3 <= body.size(); ++n) {
            const uint32_t mask = body[i + 1], words = body[i + 2] / 4;
            i += 3;
            if (mask == X_XResLocalClientPIDMask && words == 1 && i < body.size() && int(body[i]) > 0)
                pids.push_back(int(body[i]));
            i += words;
        }
    }
    UnlockDisplay(display);
    SyncHandle();
    if (trap.sync() != 0) return {};
    return pids;
}

std::optional<int> xres_client_pid(Display* display, Window window) {
    if (window == 0) return std::nullopt;
    auto pids = xres_client_pids(display, window);
    if (pids.empty()) return std::nullopt;
    return pids.front();
}

// Both names of a local X server's socket ("/tmp/.X11-unix/X0" and the abstract
// "\0/tmp/.X11-unix/X0") count as one.
std::string socket_name(const char* path, size_t length) {
    if (length > 0 && path[0] == '\0') return std::string(path + 1, length - 1);
    return std::string(path, strnlen(path, length));
}

// The inodes of the client ends of every connection to the X server that listens at
// `server`: the server's ends carry its listening name, and their peers are the clients'.
std::set<uint64_t> client_socket_inodes(const std::string& server) {
    std::set<uint64_t> out;
    const int fd = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (fd < 0) return out;
    struct {
        nlmsghdr header;
        unix_diag_req request;
    } message{};
    message.header.nlmsg_len = sizeof message;
    message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    message.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    message.request.sdiag_family = AF_UNIX;
    message.request.udiag_states = 1u << 1;  // established (TCP_ESTABLISHED)
    message.request.udiag_show = UDIAG_SHOW_NAME | UDIAG_SHOW_PEER;
    if (send(fd, &message, sizeof message, 0) != ssize_t(sizeof message)) {
        close(fd);
        return out;
    }
    std::vector<char> buffer(32 * 1024);
    bool done = false;
    while (!done) {
        const ssize_t n = recv(fd, buffer.data(), buffer.size(), 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        int left = int(n);
        for (auto* h = reinterpret_cast<nlmsghdr*>(buffer.data()); NLMSG_OK(h, unsigned(left)); h = NLMSG_NEXT(h, left)) {
            if (h->nlmsg_type == NLMSG_DONE || h->nlmsg_type == NLMSG_ERROR) {
                done = true;
                break;
            }
            auto* diag = static_cast<unix_diag_msg*>(NLMSG_DATA(h));
            int attributes_left = int(h->nlmsg_len - NLMSG_LENGTH(sizeof *diag));
            std::optional<std::string> name;
            std::optional<uint32_t> peer;
            for (auto* a = reinterpret_cast<rtattr*>(diag + 1); RTA_OK(a, attributes_left); a = RTA_NEXT(a, attributes_left)) {
                if (a->rta_type == UNIX_DIAG_NAME)
                    name = socket_name(static_cast<const char*>(RTA_DATA(a)), RTA_PAYLOAD(a));
                else if (a->rta_type == UNIX_DIAG_PEER && RTA_PAYLOAD(a) >= sizeof(uint32_t))
                    peer = *static_cast<const uint32_t*>(RTA_DATA(a));
            }
            if (name && *name == server && peer) out.insert(*peer);
        }
    }
    close(fd);
    return out;
}

// The forked program's name, found through the connection it inherited: the current user's
// processes that hold a connection to our X server although the server knows no client by
// their process id. One name among them is the answer; several leave it open.
std::optional<std::string> forked_client_name(Display* display) {
    sockaddr_un address{};
    socklen_t length = sizeof address;
    if (getpeername(ConnectionNumber(display), reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
        address.sun_family != AF_UNIX || length <= offsetof(sockaddr_un, sun_path))
        return std::nullopt;
    const std::string server = socket_name(address.sun_path, length - offsetof(sockaddr_un, sun_path));
    const std::set<uint64_t> clients = client_socket_inodes(server);
    if (clients.empty()) return std::nullopt;
    std::set<int> known;
    for (int pid : xres_client_pids(display, 0)) known.insert(pid);
    known.insert(int(getpid()));

    std::set<std::string> names;
    const uid_t uid = getuid();
    std::error_code ec;
    for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
        const std::string entry = it->path().filename().string();
        if (entry.empty() || !std::all_of(entry.begin(), entry.end(), [](char c) { return c >= '0' && c <= '9'; }))
            continue;
        const int pid = std::atoi(entry.c_str());
        struct stat info {};
        if (known.count(pid) || stat(it->path().c_str(), &info) != 0 || info.st_uid != uid) continue;
        std::error_code fd_ec;
        for (std::filesystem::directory_iterator fd(it->path() / "fd", fd_ec), fd_end; !fd_ec && fd != fd_end;
             fd.increment(fd_ec)) {
            std::error_code link_ec;
            const std::string target = std::filesystem::read_symlink(fd->path(), link_ec).string();
            uint64_t inode = 0;
            if (link_ec || std::sscanf(target.c_str(), "socket:[%" SCNu64 "]", &inode) != 1 || !clients.count(inode))
                continue;
            if (auto name = process_name(pid)) names.insert(*name);
            break;
        }
    }
    if (names.size() != 1) return std::nullopt;
    return *names.begin();
}

}  // namespace

std::vector<int> window_pids(Display* display, Window window) {
    std::vector<int> pids;
    if (window == 0) return pids;
    const Atom net_wm_pid = intern_atom(display, "_NET_WM_PID");
    if (auto items = read_property32(display, window, net_wm_pid, XA_CARDINAL); items && !items->empty() && items->front() > 0)
        pids.push_back(int(items->front()));
    if (auto pid = xres_client_pid(display, window)) pids.push_back(*pid);
    return pids;
}

std::optional<std::string> process_name(int pid) {
    if (pid <= 0) return std::nullopt;
    std::error_code ec;
    const auto exe = std::filesystem::read_symlink(fmt::format("/proc/{}/exe", pid), ec);
    if (!ec && exe.has_filename()) {
        std::string name = exe.filename().string();
        // A replaced executable reads "name (deleted)".
        if (const auto cut = name.rfind(" (deleted)"); cut != std::string::npos && cut + 10 == name.size())
            name.resize(cut);
        if (!name.empty()) return name;
    }
    std::ifstream comm(fmt::format("/proc/{}/comm", pid));
    std::string name;
    if (comm && std::getline(comm, name) && !name.empty()) return name;
    return std::nullopt;
}

std::optional<std::string> window_process_name(Display* display, Window window) {
    const std::vector<int> pids = window_pids(display, window);
    for (int pid : pids)
        if (auto name = process_name(pid)) return name;
    // Only a client whose recorded process is gone: a client the server has no process for
    // (another machine's, or a server without X-Resource) says nothing about forked ones.
    if (pids.empty()) return std::nullopt;
    return forked_client_name(display);
}

}  // namespace moxu::x11
