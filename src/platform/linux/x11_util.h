#pragma once

// Small X11 helpers shared by the Linux platform backends. Every service that talks to the X
// server keeps its own connection, used by one thread only, so Xlib needs no global locking;
// other threads reach that thread through a WakeFd.

// Before Xlib: it defines `Status` as a macro, which would rewrite core's Status alias. Code that
// includes this header writes Result<void> instead of Status.
#include "core/result.h"

#include <X11/Xlib.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace moxu::x11 {

// One connection to the X server. Errors on it never end the process: they are caught by an
// ErrorTrap while one is active and logged otherwise; a lost connection marks it broken instead
// of calling exit(). The first open installs process-wide Xlib error handlers that pass errors
// of other connections (GTK's) on to the handlers that were there before. While GTK holds an
// error trap of its own its handler is in place and drops errors of connections it does not
// know, so a trap here may then miss an error.
class XDisplay {
public:
    // Opens $DISPLAY (or `name`). Fails with "Cannot open X display" when no server answers.
    static Result<XDisplay> open(const char* name = nullptr);

    XDisplay() = default;
    ~XDisplay();
    XDisplay(XDisplay&& other) noexcept;
    XDisplay& operator=(XDisplay&& other) noexcept;
    XDisplay(const XDisplay&) = delete;
    XDisplay& operator=(const XDisplay&) = delete;

    Display* get() const { return display_; }
    operator Display*() const { return display_; }
    explicit operator bool() const { return display_ != nullptr; }
    Window root() const { return DefaultRootWindow(display_); }
    int fd() const { return ConnectionNumber(display_); }
    // True once the server went away; every further request on it is pointless.
    bool broken() const;

    void reset();

private:
    explicit XDisplay(Display* d);
    Display* display_ = nullptr;
};

Atom intern_atom(Display* display, const char* name, bool only_if_exists = false);
std::string atom_name(Display* display, Atom atom);

// Catches the X errors raised on one connection while it lives (for example BadAccess of a
// grab another client holds). Errors arrive asynchronously, so call sync() (or any round trip)
// before asking. Traps nest per connection; the innermost one sees the error.
class ErrorTrap {
public:
    explicit ErrorTrap(Display* display);
    ~ErrorTrap();
    ErrorTrap(const ErrorTrap&) = delete;
    ErrorTrap& operator=(const ErrorTrap&) = delete;

    // XSync, then the first error code caught so far (0 when none).
    int sync();
    // The first error caught so far without a round trip.
    int error_code() const { return error_code_; }
    unsigned char request_code() const { return request_code_; }
    void clear() { error_code_ = 0; request_code_ = 0; }

private:
    friend int trap_error(Display*, XErrorEvent*);
    Display* display_;
    ErrorTrap* outer_ = nullptr;
    int error_code_ = 0;
    unsigned char request_code_ = 0;
};

// "BadAccess (attempt to access private resource denied)" for an error code.
std::string error_text(Display* display, int error_code);

// A wake-up signal for a thread that waits on its X connection: any thread calls notify(), the
// X thread sees the descriptor readable in wait() and calls drain().
class WakeFd {
public:
    WakeFd();
    ~WakeFd();
    WakeFd(const WakeFd&) = delete;
    WakeFd& operator=(const WakeFd&) = delete;

    bool valid() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    void notify();
    void drain();

private:
    int fd_ = -1;
};

enum class WaitResult { x_events, woken, timeout, failed };

// Waits until the connection has events (queued or readable), `wake` is notified, or the time-out
// passes (none = wait without end). Flushes the output buffer first, so requests made before
// waiting reach the server. Events already queued answer at once, with `x_events`.
WaitResult wait(Display* display, WakeFd* wake, std::optional<std::chrono::milliseconds> timeout);

// The 32-bit items of a window property (CARDINAL, WINDOW, ATOM ...), as Xlib returns them
// (one long each). None when the property is missing or of another type.
std::optional<std::vector<unsigned long>> read_property32(Display* display, Window window, Atom property,
                                                          Atom type);

// The processes behind a window, as far as they are known: its _NET_WM_PID, then the X-Resource
// extension's record of the client that made it (local clients only). Either may name a process
// that is gone.
std::vector<int> window_pids(Display* display, Window window);

// The executable's file name of a process ("xclip"), from /proc/<pid>/exe, else /proc/<pid>/comm.
std::optional<std::string> process_name(int pid);

// The executable's file name of the program behind a window: the process that _NET_WM_PID or the
// X server's record of the client names. A program that forked after connecting (xclip does)
// leaves a process that is gone in both; its connection then lives on in the forked process, so
// the current user's processes that hold a connection to this X server which the server does not
// know them by are looked at: when they all have one name, that is it. None otherwise.
std::optional<std::string> window_process_name(Display* display, Window window);

}  // namespace moxu::x11
