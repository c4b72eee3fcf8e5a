// The clipboard on X11: the CLIPBOARD selection, on a thread of its own with its own connection
// and a hidden window. Callers on any thread hand it jobs and wait for the answer no longer than
// their time-out; the thread also serves other programs' requests while we own the selection.

#include "platform/linux/x11_util.h"
#include "platform/system_clipboard.h"

#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xfixes.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <list>
#include <mutex>
#include <thread>

#include "core/log.h"
#include "core/panic.h"
#include "core/text.h"
#include "core/wiped.h"
#include "image/image_io.h"

namespace moxu {

namespace {

using Clock = std::chrono::steady_clock;
using x11::ErrorTrap;
using x11::XDisplay;

// Above this size data goes out in INCR chunks of this size; well below the smallest maximum
// request size a server may have once BIG-REQUESTS is taken into account.
constexpr size_t kIncrChunk = 256 * 1024;
// What another program may make us hold in memory for one read.
constexpr size_t kMaxReadBytes = 256u * 1024 * 1024;
// An INCR transfer to a requestor that stops taking chunks is dropped after this long.
constexpr auto kTransferStall = std::chrono::seconds(10);

// ---- Text ----------------------------------------------------------------------------------

std::string latin1_to_utf8(const std::vector<uint8_t>& bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (uint8_t c : bytes) append_utf8(out, c);
    return out;
}

// Characters outside Latin-1 become '?', as STRING can carry nothing else.
std::string utf8_to_latin1(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        const Utf8Char c = decode_utf8_at(text, i);
        out.push_back(c.valid && c.code_point <= 0xFF ? char(c.code_point) : '?');
        i += c.length;
    }
    return out;
}

// ---- What we offer while we own the clipboard ----------------------------------------------

struct Offer {
    std::optional<WipedText> text;
    std::vector<uint8_t> png;
    std::vector<uint8_t> bmp;
};

// ---- Jobs handed to the clipboard thread ---------------------------------------------------

struct RawData {
    std::string target;
    WipedBytes bytes;  // text may be anything the user copied
};

struct Job {
    enum class Kind { read_text, read_image, write, clear, owner_name };
    Kind kind;
    Clock::time_point deadline;
    std::shared_ptr<const Offer> offer;

    std::mutex mutex;
    std::condition_variable done_cv;
    bool started = false;
    bool abandoned = false;
    bool done = false;
    std::optional<Error> error;
    std::optional<RawData> data;
    std::optional<std::string> name;

    Job(Kind k, Clock::time_point d) : kind(k), deadline(d) {}

    // Called by the clipboard thread before it acts; false when the caller gave up already, so a
    // write the caller was told failed never happens later.
    bool claim() {
        std::lock_guard lock(mutex);
        if (abandoned || Clock::now() > deadline) return false;
        started = true;
        return true;
    }
    void finish() {
        std::lock_guard lock(mutex);
        done = true;
        done_cv.notify_all();
    }
    void fail_with(Error e) {
        {
            std::lock_guard lock(mutex);
            error = std::move(e);
        }
        finish();
    }
    // The caller's side: true when the job finished in time.
    bool wait() {
        std::unique_lock lock(mutex);
        if (done_cv.wait_until(lock, deadline, [&] { return done; })) return true;
        abandoned = true;
        return false;
    }
};

Error timed_out() { return Error("Clipboard timed out"); }

// One read in progress: the targets still to try and, for INCR, the data so far.
struct ActiveRead {
    std::shared_ptr<Job> job;
    std::vector<Atom> candidates;
    size_t next = 0;
    bool asking_targets = false;
    Atom target = 0;
    Atom type = 0;  // of the data the owner sent
    bool incremental = false;
    std::vector<uint8_t> data;
};

// One INCR transfer we send to a requestor.
struct Transfer {
    Window requestor;
    Atom property;
    Atom type;
    std::shared_ptr<const Offer> keep_alive;
    const std::vector<uint8_t>* bytes = nullptr;
    WipedText text_bytes;  // converted text (STRING) that has no home in the offer
    size_t offset = 0;
    bool finished = false;
    Clock::time_point last_activity;

    const uint8_t* data() const {
        return bytes ? bytes->data() : reinterpret_cast<const uint8_t*>(text_bytes->data());
    }
    size_t size() const { return bytes ? bytes->size() : text_bytes->size(); }
};

class SystemClipboardX11 final : public SystemClipboard {
public:
    static Result<std::unique_ptr<SystemClipboardX11>> create() {
        MOXU_TRY_ASSIGN(XDisplay display, XDisplay::open());
        int event_base = 0, error_base = 0;
        if (!XFixesQueryExtension(display, &event_base, &error_base))
            return fail("The X server lacks the XFIXES extension");
        std::unique_ptr<SystemClipboardX11> self(new SystemClipboardX11(std::move(display), event_base));
        self->thread_ = spawn_thread("clipboard-x11", [raw = self.get()] { raw->run(); });
        return self;
    }

    ~SystemClipboardX11() override {
        stop_.store(true);
        wake_.notify();
        if (thread_.joinable()) thread_.join();
    }

    Result<std::optional<std::string>> read_text(std::chrono::milliseconds timeout) override {
        auto job = submit(Job::Kind::read_text, timeout);
        MOXU_TRY(finished(*job));
        if (!job->data) return std::optional<std::string>();
        RawData& raw = *job->data;
        std::string text = raw.target == "STRING" ? latin1_to_utf8(*raw.bytes) : std::string(raw.bytes->begin(), raw.bytes->end());
        raw.bytes.wipe();
        return std::optional<std::string>(std::move(text));
    }

    Result<std::optional<ClipboardImage>> read_image(std::chrono::milliseconds timeout) override {
        auto job = submit(Job::Kind::read_image, timeout);
        MOXU_TRY(finished(*job));
        if (!job->data) return std::optional<ClipboardImage>();
        // Decoded here, on the caller's thread, so a large image never holds up the clipboard thread.
        auto image = image_io::decode(*job->data->bytes);
        if (!image) return fail(std::move(image).error().context("Failed to read the clipboard image"));
        return std::optional<ClipboardImage>(ClipboardImage{std::move(image).value(), job->data->target});
    }

    Result<void> write_text(std::string text, std::chrono::milliseconds timeout) override {
        auto offer = std::make_shared<Offer>();
        offer->text.emplace(std::move(text));
        return write(std::move(offer), timeout);
    }

    Result<void> write_image(const RgbaImage& image, std::chrono::milliseconds timeout) override {
        if (image.empty() || image.pixels.size() != size_t(image.width) * image.height * 4)
            return fail("Failed to set the clipboard image: the image is empty or malformed");
        auto offer = std::make_shared<Offer>();
        MOXU_TRY_ASSIGN(offer->png, image_io::encode_png(image));
        offer->bmp = image_io::encode_bmp_with_alpha(image);
        return write(std::move(offer), timeout);
    }

    Result<void> clear(std::chrono::milliseconds timeout) override {
        auto job = submit(Job::Kind::clear, timeout);
        return finished(*job);
    }

    uint64_t change_count() const override { return change_count_.load(); }

    std::optional<std::string> owner_process_name(std::chrono::milliseconds timeout) override {
        auto job = submit(Job::Kind::owner_name, timeout);
        if (!finished(*job)) return std::nullopt;
        return job->name;
    }

private:
    SystemClipboardX11(XDisplay display, int xfixes_event_base)
        : display_(std::move(display)), xfixes_event_base_(xfixes_event_base) {
        Display* d = display_;
        clipboard_ = x11::intern_atom(d, "CLIPBOARD");
        targets_ = x11::intern_atom(d, "TARGETS");
        timestamp_ = x11::intern_atom(d, "TIMESTAMP");
        utf8_string_ = x11::intern_atom(d, "UTF8_STRING");
        text_plain_utf8_ = x11::intern_atom(d, "text/plain;charset=utf-8");
        text_ = x11::intern_atom(d, "TEXT");
        incr_ = x11::intern_atom(d, "INCR");
        png_ = x11::intern_atom(d, "image/png");
        bmp_ = x11::intern_atom(d, "image/bmp");
        jpeg_ = x11::intern_atom(d, "image/jpeg");
        transfer_property_ = x11::intern_atom(d, "MOXU_CLIPBOARD");
        time_property_ = x11::intern_atom(d, "MOXU_CLIPBOARD_TIME");

        XSetWindowAttributes attributes{};
        attributes.event_mask = PropertyChangeMask;
        window_ = XCreateWindow(d, display_.root(), -10, -10, 1, 1, 0, CopyFromParent, InputOnly, CopyFromParent,
                                CWEventMask, &attributes);
        XStoreName(d, window_, "moxu clipboard");
        // Lets other programs (and our own owner lookup) find the process behind the window.
        const unsigned long pid = unsigned(getpid());
        XChangeProperty(d, window_, x11::intern_atom(d, "_NET_WM_PID"), XA_CARDINAL, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(&pid), 1);
        XFixesSelectSelectionInput(d, window_, clipboard_,
                                   XFixesSetSelectionOwnerNotifyMask | XFixesSelectionWindowDestroyNotifyMask |
                                       XFixesSelectionClientCloseNotifyMask);
        XSync(d, False);
    }

    std::shared_ptr<Job> submit(Job::Kind kind, std::chrono::milliseconds timeout, std::shared_ptr<const Offer> offer = {}) {
        // Kept within a day so the deadline cannot overflow the clock.
        timeout = std::clamp(timeout, std::chrono::milliseconds(0), std::chrono::milliseconds(std::chrono::hours(24)));
        auto job = std::make_shared<Job>(kind, Clock::now() + timeout);
        job->offer = std::move(offer);
        if (thread_done_.load()) {
            job->error = Error("The X server connection is lost");
            job->done = true;
            return job;
        }
        {
            std::lock_guard lock(queue_mutex_);
            queue_.push_back(job);
        }
        wake_.notify();
        return job;
    }

    static Result<void> finished(Job& job) {
        if (!job.wait()) return fail(timed_out());
        if (job.error) return fail(*job.error);
        return {};
    }

    Result<void> write(std::shared_ptr<const Offer> offer, std::chrono::milliseconds timeout) {
        auto job = submit(Job::Kind::write, timeout, std::move(offer));
        return finished(*job);
    }

    // ---- The clipboard thread ----

    void run() {
        while (!stop_.load()) {
            take_jobs();
            while (!stop_.load() && XPending(display_) > 0) {
                XEvent event;
                XNextEvent(display_, &event);
                handle(event);
            }
            expire();
            if (display_.broken()) {
                LOG_WARN("Clipboard: the X server connection is lost");
                break;
            }
            auto timeout = std::chrono::milliseconds(1000);
            const auto now = Clock::now();
            if (read_) timeout = std::min(timeout, until(read_->job->deadline, now));
            if (!transfers_.empty()) timeout = std::min(timeout, std::chrono::milliseconds(500));
            if (x11::wait(display_, &wake_, timeout) == x11::WaitResult::woken) wake_.drain();
        }
        thread_done_.store(true);
        shut_down();
    }

    static std::chrono::milliseconds until(Clock::time_point t, Clock::time_point now) {
        return std::max(std::chrono::milliseconds(0),
                        std::chrono::duration_cast<std::chrono::milliseconds>(t - now) + std::chrono::milliseconds(1));
    }

    void shut_down() {
        if (read_) read_->job->fail_with(Error("The clipboard is shutting down"));
        read_.reset();
        std::deque<std::shared_ptr<Job>> left;
        {
            std::lock_guard lock(queue_mutex_);
            left.swap(queue_);
        }
        for (auto& job : left) job->fail_with(Error("The clipboard is shutting down"));
        if (!display_.broken()) {
            for (auto& t : transfers_) stop_watching(t.requestor);
            XDestroyWindow(display_, window_);
            XSync(display_, False);
        }
        transfers_.clear();
        offer_.reset();
        display_.reset();
    }

    void take_jobs() {
        for (;;) {
            std::shared_ptr<Job> job;
            {
                std::lock_guard lock(queue_mutex_);
                if (queue_.empty()) return;
                // Reads go one at a time; everything else may pass a waiting read.
                auto it = std::find_if(queue_.begin(), queue_.end(), [&](const std::shared_ptr<Job>& j) {
                    return !read_ || (j->kind != Job::Kind::read_text && j->kind != Job::Kind::read_image);
                });
                if (it == queue_.end()) return;
                job = *it;
                queue_.erase(it);
            }
            if (!job->claim()) {
                job->fail_with(timed_out());
                continue;
            }
            switch (job->kind) {
                case Job::Kind::read_text:
                case Job::Kind::read_image:
                    start_read(std::move(job));
                    break;
                case Job::Kind::write:
                    do_write(*job);
                    break;
                case Job::Kind::clear:
                    do_clear(*job);
                    break;
                case Job::Kind::owner_name:
                    do_owner_name(*job);
                    break;
            }
        }
    }

    // A server timestamp for ownership changes: a zero-length append to our own window answers
    // with a PropertyNotify that carries the server's time.
    Time server_time() {
        XChangeProperty(display_, window_, time_property_, XA_STRING, 8, PropModeAppend, nullptr, 0);
        XSync(display_, False);
        XEvent event;
        struct Match {
            Window window;
            Atom atom;
        } match{window_, time_property_};
        auto predicate = [](Display*, XEvent* e, XPointer arg) -> int {
            auto* m = reinterpret_cast<Match*>(arg);
            return e->type == PropertyNotify && e->xproperty.window == m->window && e->xproperty.atom == m->atom;
        };
        if (XCheckIfEvent(display_, &event, predicate, reinterpret_cast<XPointer>(&match))) return event.xproperty.time;
        return CurrentTime;
    }

    void do_write(Job& job) {
        offer_ = job.offer;
        const Time t = server_time();
        XSetSelectionOwner(display_, clipboard_, window_, t);
        if (XGetSelectionOwner(display_, clipboard_) != window_) {
            offer_.reset();
            job.fail_with(Error("Failed to take ownership of the clipboard"));
            return;
        }
        owned_since_ = t;
        job.finish();
    }

    void do_clear(Job& job) {
        XSetSelectionOwner(display_, clipboard_, 0, server_time());
        offer_.reset();
        if (XGetSelectionOwner(display_, clipboard_) != 0) {
            job.fail_with(Error("failed to clear clipboard"));
            return;
        }
        job.finish();
    }

    void do_owner_name(Job& job) {
        const Window owner = XGetSelectionOwner(display_, clipboard_);
        if (owner != 0) {
            if (auto pid = x11::window_pid(display_, owner)) {
                std::lock_guard lock(job.mutex);
                job.name = x11::process_name(*pid);
            }
        }
        job.finish();
    }

    // ---- Reading ----

    void start_read(std::shared_ptr<Job> job) {
        read_.emplace();
        read_->job = std::move(job);
        XDeleteProperty(display_, window_, transfer_property_);
        if (read_->job->kind == Job::Kind::read_text) {
            read_->candidates = {utf8_string_, XA_STRING};
            request_next();
        } else {
            read_->candidates = {png_, bmp_, jpeg_};
            read_->asking_targets = true;
            convert(targets_);
        }
    }

    void convert(Atom target) {
        read_->target = target;
        read_->incremental = false;
        read_->data.clear();
        XConvertSelection(display_, clipboard_, target, transfer_property_, window_, CurrentTime);
        XFlush(display_);
    }

    void request_next() {
        if (read_->next >= read_->candidates.size()) return end_read(std::nullopt);
        convert(read_->candidates[read_->next++]);
    }

    void end_read(std::optional<RawData> data) {
        Job& job = *read_->job;
        {
            std::lock_guard lock(job.mutex);
            job.data = std::move(data);
        }
        job.finish();
        read_.reset();
        XDeleteProperty(display_, window_, transfer_property_);
    }

    void fail_read(Error e) {
        read_->job->fail_with(std::move(e));
        read_.reset();
        XDeleteProperty(display_, window_, transfer_property_);
    }

    // Reads and deletes our transfer property; deleting is what asks an INCR sender for more.
    bool take_property(Atom& type, std::vector<uint8_t>& out, bool& too_large) {
        too_large = false;
        Atom actual = 0;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        ErrorTrap trap(display_);
        // A long_length this large returns the whole property in one go.
        if (XGetWindowProperty(display_, window_, transfer_property_, 0, long(kMaxReadBytes / 4), True,
                               AnyPropertyType, &actual, &format, &count, &after, &data) != 0) {
            if (data) XFree(data);
            return false;
        }
        type = actual;
        if (data) {
            // Xlib hands 32-bit items as longs; everything we read whole is 8-bit.
            const size_t unit = format == 32 ? sizeof(long) : format == 16 ? sizeof(short) : 1;
            const size_t bytes = count * unit;
            if (after > 0 || out.size() + bytes > kMaxReadBytes) too_large = true;
            else out.insert(out.end(), data, data + bytes);
            XFree(data);
        }
        return actual != 0;
    }

    void on_selection_notify(const XSelectionEvent& e) {
        if (!read_ || e.requestor != window_ || e.selection != clipboard_ || e.target != read_->target) return;
        if (e.property == 0) {
            // The owner refused this target (or there is no owner).
            if (read_->asking_targets) {
                read_->asking_targets = false;
                return request_next();
            }
            return request_next();
        }
        Atom type = 0;
        std::vector<uint8_t> bytes;
        bool too_large = false;
        if (!take_property(type, bytes, too_large)) return request_next();
        if (too_large) return fail_read(Error("The clipboard data is too large"));
        read_->type = type;
        if (type == incr_) {
            // The size the owner announces is only a hint; data grows as chunks arrive.
            read_->incremental = true;
            read_->data.clear();
            LOG_DEBUG("Clipboard: receiving {} in chunks", x11::atom_name(display_, read_->target));
            return;
        }
        if (read_->asking_targets) {
            read_->asking_targets = false;
            std::vector<Atom> offered;
            if (type == XA_ATOM) {
                const auto* atoms = reinterpret_cast<const long*>(bytes.data());
                for (size_t i = 0; i < bytes.size() / sizeof(long); ++i) offered.push_back(Atom(atoms[i]));
            }
            std::vector<Atom> wanted;
            for (Atom a : read_->candidates)
                if (std::find(offered.begin(), offered.end(), a) != offered.end()) wanted.push_back(a);
            if (type == XA_ATOM) read_->candidates = wanted;
            return request_next();
        }
        finish_target(std::move(bytes));
    }

    void on_incr_chunk() {
        Atom type = 0;
        std::vector<uint8_t>& data = read_->data;
        const size_t before = data.size();
        bool too_large = false;
        if (!take_property(type, data, too_large)) return;
        if (too_large) return fail_read(Error("The clipboard data is too large"));
        if (data.size() > before) read_->type = type;
        if (data.size() == before) {
            // A zero-length chunk ends the transfer.
            finish_target(std::move(data));
        }
    }

    void finish_target(std::vector<uint8_t> received) {
        WipedBytes bytes(std::move(received));
        if (read_->job->kind == Job::Kind::read_text && read_->type != utf8_string_ && read_->type != XA_STRING &&
            read_->type != text_plain_utf8_) {
            // Some owners (xclip among them) answer every target with their one kind of data: an
            // image is no text.
            return request_next();
        }
        RawData raw;
        // Text is decoded by the type the owner gave (some answer a UTF8_STRING request with
        // Latin-1 STRING data); images by the format we asked for.
        raw.target = x11::atom_name(display_, read_->job->kind == Job::Kind::read_text ? read_->type : read_->target);
        raw.bytes = std::move(bytes);
        end_read(std::move(raw));
    }

    // ---- Serving other programs ----

    void refuse(const XSelectionRequestEvent& r) { notify_requestor(r, 0); }

    void notify_requestor(const XSelectionRequestEvent& r, Atom property) {
        XEvent reply{};
        reply.xselection.type = SelectionNotify;
        reply.xselection.display = display_;
        reply.xselection.requestor = r.requestor;
        reply.xselection.selection = r.selection;
        reply.xselection.target = r.target;
        reply.xselection.property = property;
        reply.xselection.time = r.time;
        ErrorTrap trap(display_);
        XSendEvent(display_, r.requestor, False, NoEventMask, &reply);
    }

    void on_selection_request(const XSelectionRequestEvent& r) {
        if (r.selection != clipboard_ || r.owner != window_ || !offer_) return refuse(r);
        // Requests stamped before we took the clipboard are for the previous contents.
        // Server time is 32 bits and wraps; compare the difference.
        if (r.time != CurrentTime && owned_since_ != CurrentTime &&
            int32_t(uint32_t(r.time) - uint32_t(owned_since_)) < 0)
            return refuse(r);
        const Atom property = r.property != 0 ? r.property : r.target;
        const Offer& offer = *offer_;
        ErrorTrap trap(display_);

        if (r.target == targets_) {
            std::vector<long> list{long(targets_), long(timestamp_)};
            if (offer.text) {
                for (Atom a : {utf8_string_, Atom(XA_STRING), text_}) list.push_back(long(a));
            } else {
                for (Atom a : {png_, bmp_}) list.push_back(long(a));
            }
            XChangeProperty(display_, r.requestor, property, XA_ATOM, 32, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(list.data()), int(list.size()));
        } else if (r.target == timestamp_) {
            const long t = long(owned_since_);
            XChangeProperty(display_, r.requestor, property, XA_INTEGER, 32, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(&t), 1);
        } else if (offer.text && (r.target == utf8_string_ || r.target == text_)) {
            send_bytes(r, property, utf8_string_, nullptr, WipedText(std::string(**offer.text)));
        } else if (offer.text && r.target == XA_STRING) {
            send_bytes(r, property, XA_STRING, nullptr, WipedText(utf8_to_latin1(**offer.text)));
        } else if (!offer.png.empty() && r.target == png_) {
            send_bytes(r, property, png_, &offer.png, WipedText());
        } else if (!offer.bmp.empty() && r.target == bmp_) {
            send_bytes(r, property, bmp_, &offer.bmp, WipedText());
        } else {
            return refuse(r);
        }
        if (trap.sync() != 0) return refuse(r);
        notify_requestor(r, property);
    }

    // Small data goes in one property; large data in INCR chunks as the requestor deletes them.
    void send_bytes(const XSelectionRequestEvent& r, Atom property, Atom type, const std::vector<uint8_t>* bytes,
                    WipedText text_bytes) {
        Transfer t{r.requestor, property, type, offer_, bytes, std::move(text_bytes)};
        const size_t size = t.size();
        if (size <= kIncrChunk) {
            XChangeProperty(display_, r.requestor, property, type, 8, PropModeReplace, t.data(), int(size));
            return;
        }
        LOG_DEBUG("Clipboard: sending {} bytes in chunks", size);
        if (r.requestor != window_) XSelectInput(display_, r.requestor, PropertyChangeMask);
        const long announced = long(size);
        XChangeProperty(display_, r.requestor, property, incr_, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(&announced), 1);
        t.last_activity = Clock::now();
        transfers_.push_back(std::move(t));
    }

    void on_requestor_property(const XPropertyEvent& e) {
        if (e.state != PropertyDelete) return;
        auto it = std::find_if(transfers_.begin(), transfers_.end(),
                               [&](const Transfer& t) { return t.requestor == e.window && t.property == e.atom; });
        if (it == transfers_.end()) return;
        Transfer& t = *it;
        if (t.finished) {
            end_transfer(it);
            return;
        }
        const size_t n = std::min(kIncrChunk, t.size() - t.offset);
        ErrorTrap trap(display_);
        XChangeProperty(display_, t.requestor, t.property, t.type, 8, PropModeReplace, t.data() + t.offset, int(n));
        t.offset += n;
        // The zero-length chunk that ends the transfer went out.
        if (n == 0) t.finished = true;
        t.last_activity = Clock::now();
        if (trap.sync() != 0) end_transfer(it);
        else if (t.finished) end_transfer(it);
    }

    void end_transfer(std::list<Transfer>::iterator it) {
        const Window requestor = it->requestor;
        transfers_.erase(it);
        if (std::none_of(transfers_.begin(), transfers_.end(), [&](const Transfer& t) { return t.requestor == requestor; }))
            stop_watching(requestor);
    }

    void stop_watching(Window requestor) {
        if (requestor == window_) return;  // our own window keeps its mask
        ErrorTrap trap(display_);
        XSelectInput(display_, requestor, NoEventMask);
    }

    // ---- Events and time-outs ----

    void handle(XEvent& event) {
        switch (event.type) {
            case SelectionNotify:
                on_selection_notify(event.xselection);
                return;
            case SelectionRequest:
                on_selection_request(event.xselectionrequest);
                return;
            case SelectionClear:
                // Our own clear() and a newer write of ours also end here; only a real loss drops the data.
                if (event.xselectionclear.selection == clipboard_ && XGetSelectionOwner(display_, clipboard_) != window_)
                    offer_.reset();
                return;
            case PropertyNotify:
                // Our own window is both: the reader's property and, when we read what we serve
                // ourselves, the requestor of an INCR transfer.
                if (event.xproperty.window == window_ && read_ && read_->incremental &&
                    event.xproperty.atom == transfer_property_ && event.xproperty.state == PropertyNewValue)
                    on_incr_chunk();
                on_requestor_property(event.xproperty);
                return;
            default:
                if (event.type == xfixes_event_base_ + XFixesSelectionNotify) {
                    const auto& n = reinterpret_cast<const XFixesSelectionNotifyEvent&>(event);
                    if (n.selection == clipboard_) change_count_.fetch_add(1);
                }
                return;
        }
    }

    void expire() {
        const auto now = Clock::now();
        if (read_ && now > read_->job->deadline) fail_read(timed_out());
        for (auto it = transfers_.begin(); it != transfers_.end();) {
            auto current = it++;
            if (now - current->last_activity > kTransferStall) {
                LOG_WARN("Clipboard: dropped a transfer the receiving program stopped taking");
                end_transfer(current);
            }
        }
    }

    XDisplay display_;
    int xfixes_event_base_;
    Window window_ = 0;
    Atom clipboard_, targets_, timestamp_, utf8_string_, text_plain_utf8_, text_, incr_, png_, bmp_, jpeg_;
    Atom transfer_property_, time_property_;

    x11::WakeFd wake_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> thread_done_{false};
    std::atomic<uint64_t> change_count_{0};
    std::mutex queue_mutex_;
    std::deque<std::shared_ptr<Job>> queue_;
    std::thread thread_;

    // Owned by the clipboard thread.
    std::optional<ActiveRead> read_;
    std::shared_ptr<const Offer> offer_;
    Time owned_since_ = CurrentTime;
    std::list<Transfer> transfers_;
};

}  // namespace

Result<std::unique_ptr<SystemClipboard>> open_system_clipboard() {
    auto clipboard = SystemClipboardX11::create();
    if (!clipboard) return fail(std::move(clipboard).error().context("Failed to open the clipboard"));
    return std::unique_ptr<SystemClipboard>(std::move(clipboard).value());
}

}  // namespace moxu
