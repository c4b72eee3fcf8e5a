#pragma once

// A clipboard manager for the tests of programs that hand their clipboard over when they end,
// built as the clipboard-manager convention describes one: it owns CLIPBOARD_MANAGER; asked to
// convert that selection to SAVE_TARGETS, it fetches the targets listed in the request's
// property (or, without one, those the owner lists in TARGETS) from the clipboard's owner with
// one MULTIPLE request, taking INCR transfers, then owns the clipboard, serves its copies, and
// only then answers the request. It can also refuse, or never answer, as managers that only
// claim the selection do. Runs on a thread of its own with its own X connection.

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace moxu::test {

class StandInClipboardManager {
public:
    enum class Behaviour { saves, refuses, never_answers };

    explicit StandInClipboardManager(Behaviour behaviour = Behaviour::saves) : behaviour_(behaviour) {
        if (pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) return;
        thread_ = std::thread([this] { run(); });
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, std::chrono::seconds(5), [&] { return started_; });
    }

    ~StandInClipboardManager() {
        stop_ = true;
        if (wake_[1] >= 0) [[maybe_unused]] auto n = write(wake_[1], "x", 1);
        if (thread_.joinable()) thread_.join();
        for (int fd : wake_)
            if (fd >= 0) close(fd);
    }

    StandInClipboardManager(const StandInClipboardManager&) = delete;
    StandInClipboardManager& operator=(const StandInClipboardManager&) = delete;

    // True once it owns CLIPBOARD_MANAGER.
    bool running() const {
        std::lock_guard lock(mutex_);
        return running_;
    }
    int save_requests() const {
        std::lock_guard lock(mutex_);
        return save_requests_;
    }
    // The targets it saved from the last owner, by name.
    std::set<std::string> saved_targets() const {
        std::lock_guard lock(mutex_);
        std::set<std::string> out;
        for (const auto& [name, data] : saved_names_) out.insert(name);
        return out;
    }
    std::optional<std::vector<unsigned char>> saved(const std::string& target) const {
        std::lock_guard lock(mutex_);
        auto it = saved_names_.find(target);
        if (it == saved_names_.end()) return std::nullopt;
        return it->second;
    }
    // Waits until a hand-over was answered with success.
    bool wait_saved(std::chrono::milliseconds timeout) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return saves_ > 0; });
    }

private:
    struct Data {
        Atom type = 0;
        int format = 8;
        std::vector<unsigned char> bytes;
        bool incremental = false;
        bool done = false;
    };

    Atom atom(const char* name) { return XInternAtom(display_, name, False); }

    void run() {
        display_ = XOpenDisplay(nullptr);
        if (!display_) return announce(false);
        clipboard_ = atom("CLIPBOARD");
        manager_ = atom("CLIPBOARD_MANAGER");
        save_targets_ = atom("SAVE_TARGETS");
        targets_ = atom("TARGETS");
        multiple_ = atom("MULTIPLE");
        atom_pair_ = atom("ATOM_PAIR");
        incr_ = atom("INCR");
        multiple_property_ = atom("STAND_IN_MULTIPLE");
        targets_property_ = atom("STAND_IN_TARGETS");
        XSetWindowAttributes attributes{};
        attributes.event_mask = PropertyChangeMask;
        window_ = XCreateWindow(display_, DefaultRootWindow(display_), -10, -10, 1, 1, 0, CopyFromParent, InputOnly,
                                CopyFromParent, CWEventMask, &attributes);
        XSetSelectionOwner(display_, manager_, window_, CurrentTime);
        announce(XGetSelectionOwner(display_, manager_) == window_);
        while (!stop_) {
            while (XPending(display_) > 0) {
                XEvent event;
                XNextEvent(display_, &event);
                handle(event);
            }
            XFlush(display_);
            pollfd fds[2] = {{ConnectionNumber(display_), POLLIN, 0}, {wake_[0], POLLIN, 0}};
            poll(fds, 2, 200);
        }
        XDestroyWindow(display_, window_);
        XCloseDisplay(display_);
    }

    void announce(bool owned) {
        std::lock_guard lock(mutex_);
        started_ = true;
        running_ = owned;
        changed_.notify_all();
    }

    void reply(const XSelectionRequestEvent& r, Atom property) {
        XEvent e{};
        e.xselection.type = SelectionNotify;
        e.xselection.requestor = r.requestor;
        e.xselection.selection = r.selection;
        e.xselection.target = r.target;
        e.xselection.property = property;
        e.xselection.time = r.time;
        XSendEvent(display_, r.requestor, False, NoEventMask, &e);
    }

    void handle(XEvent& event) {
        switch (event.type) {
            case SelectionRequest:
                if (event.xselectionrequest.selection == manager_) return on_manager_request(event.xselectionrequest);
                if (event.xselectionrequest.selection == clipboard_) return serve(event.xselectionrequest);
                return reply(event.xselectionrequest, 0);
            case SelectionNotify:
                return on_notify(event.xselection);
            case PropertyNotify:
                if (event.xproperty.window == window_ && event.xproperty.state == PropertyNewValue) on_chunk(event.xproperty.atom);
                return;
            case SelectionClear:
                if (event.xselectionclear.selection == clipboard_) {
                    std::lock_guard lock(mutex_);
                    serving_.clear();
                }
                return;
            default:
                return;
        }
    }

    void on_manager_request(const XSelectionRequestEvent& r) {
        if (r.target == targets_) {
            const long list[] = {long(targets_), long(save_targets_)};
            XChangeProperty(display_, r.requestor, r.property, XA_ATOM, 32, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(list), 2);
            return reply(r, r.property);
        }
        if (r.target != save_targets_) return reply(r, 0);
        {
            std::lock_guard lock(mutex_);
            ++save_requests_;
        }
        if (behaviour_ == Behaviour::never_answers) return;
        if (behaviour_ == Behaviour::refuses || pending_) return reply(r, 0);
        pending_ = r;
        fetching_.clear();
        std::vector<Atom> wanted;
        if (r.property != 0) {
            Atom type = 0;
            int format = 0;
            unsigned long count = 0, after = 0;
            unsigned char* data = nullptr;
            if (XGetWindowProperty(display_, r.requestor, r.property, 0, 4096, False, XA_ATOM, &type, &format, &count,
                                   &after, &data) == Success &&
                type == XA_ATOM && format == 32) {
                for (unsigned long i = 0; i < count; ++i) wanted.push_back(Atom(reinterpret_cast<long*>(data)[i]));
            }
            if (data) XFree(data);
        }
        if (wanted.empty()) {
            XConvertSelection(display_, clipboard_, targets_, targets_property_, window_, r.time);
            return;
        }
        fetch(wanted);
    }

    void fetch(const std::vector<Atom>& wanted) {
        std::vector<long> pairs;
        for (size_t i = 0; i < wanted.size(); ++i) {
            const Atom target = wanted[i];
            if (target == targets_ || target == multiple_ || target == save_targets_ || target == atom("TIMESTAMP") ||
                target == atom("DELETE"))
                continue;
            const Atom property = atom(("STAND_IN_DATA_" + std::to_string(i)).c_str());
            pairs.push_back(long(target));
            pairs.push_back(long(property));
            fetching_[property] = {target, Data{}};
        }
        if (pairs.empty()) return finish(false);
        XChangeProperty(display_, window_, multiple_property_, atom_pair_, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(pairs.data()), int(pairs.size()));
        XConvertSelection(display_, clipboard_, multiple_, multiple_property_, window_, pending_->time);
    }

    // Reads and deletes one property of ours; deleting asks an INCR sender for the next chunk.
    bool take(Atom property, Atom& type, int& format, std::vector<unsigned char>& out) {
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        if (XGetWindowProperty(display_, window_, property, 0, 0x1FFFFFFF, True, AnyPropertyType, &type, &format, &count,
                               &after, &data) != Success)
            return false;
        const size_t unit = format == 32 ? sizeof(long) : format == 16 ? sizeof(short) : 1;
        if (data) {
            out.insert(out.end(), data, data + count * unit);
            XFree(data);
        }
        return type != 0;
    }

    void on_notify(const XSelectionEvent& e) {
        if (!pending_ || e.requestor != window_ || e.selection != clipboard_) return;
        if (e.target == targets_) {
            Atom type = 0;
            int format = 0;
            std::vector<unsigned char> bytes;
            std::vector<Atom> offered;
            if (e.property != 0 && take(targets_property_, type, format, bytes) && type == XA_ATOM)
                for (size_t i = 0; i + sizeof(long) <= bytes.size(); i += sizeof(long))
                    offered.push_back(Atom(*reinterpret_cast<const long*>(bytes.data() + i)));
            if (offered.empty()) return finish(false);
            return fetch(offered);
        }
        if (e.target != multiple_) return;
        if (e.property == 0) return finish(false);
        Atom type = 0;
        int format = 0;
        std::vector<unsigned char> bytes;
        take(multiple_property_, type, format, bytes);
        const long* pairs = reinterpret_cast<const long*>(bytes.data());
        for (size_t i = 0; i + 1 < bytes.size() / sizeof(long); i += 2) {
            auto it = fetching_.find(Atom(pairs[i + 1]));
            if (it == fetching_.end()) continue;
            Data& data = it->second.second;
            if (!take(it->first, data.type, data.format, data.bytes)) continue;
            if (data.type == incr_) {
                data.incremental = true;
                data.bytes.clear();
            } else {
                data.done = true;
            }
        }
        // Targets the owner refused (or never set) are dropped.
        for (auto it = fetching_.begin(); it != fetching_.end();) {
            if (!it->second.second.done && !it->second.second.incremental) it = fetching_.erase(it);
            else ++it;
        }
        maybe_finish();
    }

    void on_chunk(Atom property) {
        auto it = fetching_.find(property);
        if (!pending_ || it == fetching_.end() || !it->second.second.incremental || it->second.second.done) return;
        Data& data = it->second.second;
        const size_t before = data.bytes.size();
        Atom type = 0;
        int format = 0;
        take(property, type, format, data.bytes);
        if (data.bytes.size() == before) {
            data.done = true;
            maybe_finish();
        } else {
            data.type = type;
            data.format = format;
        }
    }

    void maybe_finish() {
        for (const auto& [property, entry] : fetching_)
            if (!entry.second.done) return;
        finish(!fetching_.empty());
    }

    // Owns the clipboard with the copies before it answers: the owner may end on the answer.
    void finish(bool success) {
        const XSelectionRequestEvent r = *pending_;
        pending_.reset();
        if (success) {
            std::lock_guard lock(mutex_);
            serving_.clear();
            saved_names_.clear();
            for (auto& [property, entry] : fetching_) {
                char* name = XGetAtomName(display_, entry.first);
                saved_names_[name ? name : "?"] = entry.second.bytes;
                if (name) XFree(name);
                serving_[entry.first] = std::move(entry.second);
            }
        }
        fetching_.clear();
        if (success) XSetSelectionOwner(display_, clipboard_, window_, r.time);
        reply(r, success ? r.property : 0);
        XFlush(display_);
        if (success) {
            std::lock_guard lock(mutex_);
            ++saves_;
            changed_.notify_all();
        }
    }

    void serve(const XSelectionRequestEvent& r) {
        std::lock_guard lock(mutex_);
        const Atom property = r.property != 0 ? r.property : r.target;
        if (r.target == targets_) {
            std::vector<long> list{long(targets_)};
            for (const auto& [target, data] : serving_) list.push_back(long(target));
            XChangeProperty(display_, r.requestor, property, XA_ATOM, 32, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(list.data()), int(list.size()));
            return reply(r, property);
        }
        auto it = serving_.find(r.target);
        if (it == serving_.end()) return reply(r, 0);
        const Data& data = it->second;
        const size_t unit = data.format == 32 ? sizeof(long) : data.format == 16 ? sizeof(short) : 1;
        XChangeProperty(display_, r.requestor, property, data.type, data.format, PropModeReplace, data.bytes.data(),
                        int(data.bytes.size() / unit));
        reply(r, property);
    }

    const Behaviour behaviour_;
    int wake_[2] = {-1, -1};
    std::atomic<bool> stop_{false};
    std::thread thread_;

    // The manager's thread only.
    Display* display_ = nullptr;
    Window window_ = 0;
    Atom clipboard_ = 0, manager_ = 0, save_targets_ = 0, targets_ = 0, multiple_ = 0, atom_pair_ = 0, incr_ = 0;
    Atom multiple_property_ = 0, targets_property_ = 0;
    std::optional<XSelectionRequestEvent> pending_;
    std::map<Atom, std::pair<Atom, Data>> fetching_;  // our property -> (target, data)

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    bool started_ = false, running_ = false;
    int save_requests_ = 0, saves_ = 0;
    std::map<Atom, Data> serving_;
    std::map<std::string, std::vector<unsigned char>> saved_names_;
};

}  // namespace moxu::test
