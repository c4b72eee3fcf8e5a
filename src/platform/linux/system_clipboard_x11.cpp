// The clipboard on X11: the CLIPBOARD selection, on a thread of its own with its own connection
// and a hidden window. Callers on any thread hand it jobs and wait for the answer no longer than
// their time-out; the thread also serves other programs' requests while we own the selection.

#include "platform/linux/x11_util.h"
#include "platform/system_clipboard.h"

#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xfixes.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <filesystem>
#include <list>
#include <mutex>
#include <thread>

#include "core/log.h"
#include "core/panic.h"
#include "core/text.h"
#include "core/wiped.h"
#include "image/image_io.h"

extern char** environ;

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
    enum class Kind { read_text, read_image, read_secret_hint, write, clear, owner_name, hand_over, take_offer };
    Kind kind;
    Clock::time_point deadline;
    // What a write puts on the clipboard; what take_offer found we serve.
    std::shared_ptr<const Offer> offer;

    std::mutex mutex;
    std::condition_variable done_cv;
    bool started = false;
    bool abandoned = false;
    bool done = false;
    std::optional<Error> error;
    std::optional<RawData> data;
    std::optional<std::string> name;
    std::optional<ClipboardHandover> handover;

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

    bool marked_secret(std::chrono::milliseconds timeout) override {
        auto job = submit(Job::Kind::read_secret_hint, timeout);
        if (!finished(*job) || !job->data) return false;
        const auto& bytes = *job->data->bytes;
        return std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()) == "secret";
    }

    std::optional<std::string> owner_process_name(std::chrono::milliseconds timeout) override {
        auto job = submit(Job::Kind::owner_name, timeout);
        if (!finished(*job)) return std::nullopt;
        return job->name;
    }

    Result<ClipboardHandover> hand_over_to_manager(std::chrono::milliseconds timeout) override {
        auto job = submit(Job::Kind::hand_over, timeout);
        if (!job->wait()) return ClipboardHandover::manager_timed_out;
        if (job->error) return fail(*job->error);
        return job->handover.value_or(ClipboardHandover::not_ours);
    }

    Result<void> serve_in_background(std::chrono::milliseconds timeout) override;

    // The background server's side: serve this offer, then wait until another program takes
    // the clipboard (or the X server goes away).
    Result<void> write_offer(std::shared_ptr<const Offer> offer, std::chrono::milliseconds timeout) {
        return write(std::move(offer), timeout);
    }
    void wait_until_lost() {
        std::unique_lock lock(lost_mutex_);
        lost_cv_.wait(lock, [&] { return lost_; });
    }

private:
    SystemClipboardX11(XDisplay display, int xfixes_event_base)
        : display_(std::move(display)), xfixes_event_base_(xfixes_event_base) {
        Display* d = display_;
        clipboard_ = x11::intern_atom(d, "CLIPBOARD");
        targets_ = x11::intern_atom(d, "TARGETS");
        password_hint_ = x11::intern_atom(d, "x-kde-passwordManagerHint");
        timestamp_ = x11::intern_atom(d, "TIMESTAMP");
        utf8_string_ = x11::intern_atom(d, "UTF8_STRING");
        text_plain_utf8_ = x11::intern_atom(d, "text/plain;charset=utf-8");
        text_ = x11::intern_atom(d, "TEXT");
        incr_ = x11::intern_atom(d, "INCR");
        png_ = x11::intern_atom(d, "image/png");
        bmp_ = x11::intern_atom(d, "image/bmp");
        jpeg_ = x11::intern_atom(d, "image/jpeg");
        multiple_ = x11::intern_atom(d, "MULTIPLE");
        atom_pair_ = x11::intern_atom(d, "ATOM_PAIR");
        clipboard_manager_ = x11::intern_atom(d, "CLIPBOARD_MANAGER");
        save_targets_ = x11::intern_atom(d, "SAVE_TARGETS");
        transfer_property_ = x11::intern_atom(d, "MOXU_CLIPBOARD");
        time_property_ = x11::intern_atom(d, "MOXU_CLIPBOARD_TIME");
        save_targets_property_ = x11::intern_atom(d, "MOXU_SAVE_TARGETS");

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
            if (hand_over_) timeout = std::min(timeout, until(hand_over_->deadline, now));
            if (!transfers_.empty()) timeout = std::min(timeout, std::chrono::milliseconds(500));
            if (x11::wait(display_, &wake_, timeout) == x11::WaitResult::woken) wake_.drain();
        }
        thread_done_.store(true);
        shut_down();
        mark_lost();
    }

    void mark_lost() {
        std::lock_guard lock(lost_mutex_);
        lost_ = true;
        lost_cv_.notify_all();
    }

    static std::chrono::milliseconds until(Clock::time_point t, Clock::time_point now) {
        return std::max(std::chrono::milliseconds(0),
                        std::chrono::duration_cast<std::chrono::milliseconds>(t - now) + std::chrono::milliseconds(1));
    }

    void shut_down() {
        if (read_) read_->job->fail_with(Error("The clipboard is shutting down"));
        read_.reset();
        if (hand_over_) hand_over_->fail_with(Error("The clipboard is shutting down"));
        hand_over_.reset();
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
                // Reads go one at a time, and so do hand-overs; everything else may pass them.
                auto it = std::find_if(queue_.begin(), queue_.end(), [&](const std::shared_ptr<Job>& j) {
                    const bool read = j->kind == Job::Kind::read_text || j->kind == Job::Kind::read_image ||
                                      j->kind == Job::Kind::read_secret_hint;
                    if (read) return !read_;
                    if (j->kind == Job::Kind::hand_over) return !hand_over_;
                    return true;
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
                case Job::Kind::read_secret_hint:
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
                case Job::Kind::hand_over:
                    start_hand_over(std::move(job));
                    break;
                case Job::Kind::take_offer:
                    do_take_offer(*job);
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
            auto name = x11::window_process_name(display_, owner);
            std::lock_guard lock(job.mutex);
            job.name = std::move(name);
        }
        job.finish();
    }

    bool owning() { return offer_ && XGetSelectionOwner(display_, clipboard_) == window_; }

    // The targets a clipboard manager should keep: every form of the data we serve.
    std::vector<long> data_targets(const Offer& offer) const {
        if (offer.text) return {long(utf8_string_), long(XA_STRING), long(text_)};
        std::vector<long> out;
        if (!offer.png.empty()) out.push_back(long(png_));
        if (!offer.bmp.empty()) out.push_back(long(bmp_));
        return out;
    }

    void end_hand_over(ClipboardHandover outcome) {
        Job& job = *hand_over_;
        {
            std::lock_guard lock(job.mutex);
            job.handover = outcome;
        }
        job.finish();
        hand_over_.reset();
        XDeleteProperty(display_, window_, save_targets_property_);
    }

    // The clipboard-manager protocol: we ask the manager to convert its selection to
    // SAVE_TARGETS with the list of our targets in a property of ours. The manager fetches each
    // target from us (this thread goes on serving) and answers once it owns copies of them.
    void start_hand_over(std::shared_ptr<Job> job) {
        hand_over_ = std::move(job);
        if (!owning()) return end_hand_over(ClipboardHandover::not_ours);
        if (XGetSelectionOwner(display_, clipboard_manager_) == 0) return end_hand_over(ClipboardHandover::no_manager);
        const std::vector<long> targets = data_targets(*offer_);
        XChangeProperty(display_, window_, save_targets_property_, XA_ATOM, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(targets.data()), int(targets.size()));
        XConvertSelection(display_, clipboard_manager_, save_targets_, save_targets_property_, window_, server_time());
        XFlush(display_);
    }

    void do_take_offer(Job& job) {
        if (owning()) {
            std::lock_guard lock(job.mutex);
            job.offer = offer_;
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
        } else if (read_->job->kind == Job::Kind::read_secret_hint) {
            read_->candidates = {password_hint_};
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
        if (hand_over_ && e.requestor == window_ && e.selection == clipboard_manager_ && e.target == save_targets_) {
            // A manager that cannot keep the data answers with no property.
            return end_hand_over(e.property != 0 ? ClipboardHandover::manager_saved : ClipboardHandover::manager_refused);
        }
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
        if (r.target == multiple_) return convert_multiple(r);
        const Atom property = r.property != 0 ? r.property : r.target;
        ErrorTrap trap(display_);
        if (!convert(r.requestor, r.target, property)) return refuse(r);
        if (trap.sync() != 0) return refuse(r);
        notify_requestor(r, property);
    }

    // Puts one target into the requestor's property; false when we do not have it.
    bool convert(Window requestor, Atom target, Atom property) {
        const Offer& offer = *offer_;
        if (target == targets_) {
            std::vector<long> list{long(targets_), long(timestamp_), long(multiple_), long(save_targets_)};
            const std::vector<long> data = data_targets(offer);
            list.insert(list.end(), data.begin(), data.end());
            XChangeProperty(display_, requestor, property, XA_ATOM, 32, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(list.data()), int(list.size()));
        } else if (target == timestamp_) {
            const long t = long(owned_since_);
            XChangeProperty(display_, requestor, property, XA_INTEGER, 32, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(&t), 1);
        } else if (offer.text && (target == utf8_string_ || target == text_)) {
            send_bytes(requestor, property, utf8_string_, nullptr, WipedText(std::string(**offer.text)));
        } else if (offer.text && target == XA_STRING) {
            send_bytes(requestor, property, XA_STRING, nullptr, WipedText(utf8_to_latin1(**offer.text)));
        } else if (!offer.png.empty() && target == png_) {
            send_bytes(requestor, property, png_, &offer.png, WipedText());
        } else if (!offer.bmp.empty() && target == bmp_) {
            send_bytes(requestor, property, bmp_, &offer.bmp, WipedText());
        } else {
            return false;
        }
        return true;
    }

    // Several targets in one request, as clipboard managers fetch them: the requestor's
    // property lists (target, property) pairs; a pair we cannot convert gets None as its
    // property, and the list goes back so the requestor sees which.
    void convert_multiple(const XSelectionRequestEvent& r) {
        if (r.property == 0) return refuse(r);
        ErrorTrap trap(display_);
        Atom type = 0;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        if (XGetWindowProperty(display_, r.requestor, r.property, 0, 4096, False, AnyPropertyType, &type, &format,
                               &count, &after, &data) != 0 ||
            format != 32 || count % 2 != 0) {
            if (data) XFree(data);
            return refuse(r);
        }
        std::vector<long> pairs(reinterpret_cast<const long*>(data), reinterpret_cast<const long*>(data) + count);
        XFree(data);
        bool refused_some = false;
        for (size_t i = 0; i < pairs.size(); i += 2) {
            const Atom target = Atom(pairs[i]), property = Atom(pairs[i + 1]);
            if (target == multiple_ || property == 0 || !convert(r.requestor, target, property)) {
                pairs[i + 1] = 0;
                refused_some = true;
            }
        }
        if (refused_some)
            XChangeProperty(display_, r.requestor, r.property, type != 0 ? type : atom_pair_, 32, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(pairs.data()), int(pairs.size()));
        if (trap.sync() != 0) return refuse(r);
        notify_requestor(r, r.property);
    }

    // Small data goes in one property; large data in INCR chunks as the requestor deletes them.
    void send_bytes(Window requestor, Atom property, Atom type, const std::vector<uint8_t>* bytes, WipedText text_bytes) {
        Transfer t{requestor, property, type, offer_, bytes, std::move(text_bytes)};
        const size_t size = t.size();
        if (size <= kIncrChunk) {
            XChangeProperty(display_, requestor, property, type, 8, PropModeReplace, t.data(), int(size));
            return;
        }
        LOG_DEBUG("Clipboard: sending {} bytes in chunks", size);
        if (requestor != window_) XSelectInput(display_, requestor, PropertyChangeMask);
        const long announced = long(size);
        XChangeProperty(display_, requestor, property, incr_, 32, PropModeReplace,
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
                if (event.xselectionclear.selection == clipboard_ && XGetSelectionOwner(display_, clipboard_) != window_) {
                    offer_.reset();
                    mark_lost();
                }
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
        if (hand_over_ && now > hand_over_->deadline) end_hand_over(ClipboardHandover::manager_timed_out);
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
    Atom password_hint_;
    Atom clipboard_, targets_, timestamp_, utf8_string_, text_plain_utf8_, text_, incr_, png_, bmp_, jpeg_;
    Atom multiple_, atom_pair_, clipboard_manager_, save_targets_;
    Atom transfer_property_, time_property_, save_targets_property_;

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
    // The one hand-over waiting for the clipboard manager's answer.
    std::shared_ptr<Job> hand_over_;

    // Set once another program took the clipboard from us or the connection ended.
    std::mutex lost_mutex_;
    std::condition_variable lost_cv_;
    bool lost_ = false;
};

// ---- The background server ---------------------------------------------------------------
//
// The program that owns the clipboard hands its offer to a child started as
// `<this executable> --serve-clipboard` over a socket on the child's standard input:
// "MOXUCLIP", a kind byte (1 text, 2 image), then each part as an 8-byte little-endian length
// and its bytes (text: the UTF-8 text; image: the PNG, then the BMP). The parent closes its
// sending side; the child answers "1" once it owns the clipboard, or "0" and why it could not.

constexpr std::string_view kServerMagic = "MOXUCLIP";
constexpr uint8_t kServerText = 1, kServerImage = 2;
// What the server takes in at most: a 16384 x 16384 image's BMP and PNG fit.
constexpr size_t kServerMaxInput = size_t(2) * 1024 * 1024 * 1024 + 64;
// The server's start (exec, X connection, ownership) with the handing over of a large image.
constexpr auto kServerAckFloor = std::chrono::seconds(1);

void append_part(std::vector<uint8_t>& out, const uint8_t* data, size_t size) {
    for (int i = 0; i < 8; ++i) out.push_back(uint8_t(uint64_t(size) >> (8 * i)));
    out.insert(out.end(), data, data + size);
}

WipedBytes encode_offer(const Offer& offer) {
    std::vector<uint8_t> out(kServerMagic.begin(), kServerMagic.end());
    if (offer.text) {
        out.push_back(kServerText);
        append_part(out, reinterpret_cast<const uint8_t*>((*offer.text)->data()), (*offer.text)->size());
    } else {
        out.push_back(kServerImage);
        append_part(out, offer.png.data(), offer.png.size());
        append_part(out, offer.bmp.data(), offer.bmp.size());
    }
    return WipedBytes(std::move(out));
}

Result<std::shared_ptr<const Offer>> decode_offer(const std::vector<uint8_t>& in) {
    size_t at = kServerMagic.size() + 1;
    if (in.size() < at || !std::equal(kServerMagic.begin(), kServerMagic.end(), in.begin()))
        return fail("Not a clipboard offer");
    auto part = [&](std::vector<uint8_t>& out) -> bool {
        if (in.size() - at < 8) return false;
        uint64_t size = 0;
        for (int i = 0; i < 8; ++i) size |= uint64_t(in[at + size_t(i)]) << (8 * i);
        at += 8;
        if (size > in.size() - at) return false;
        out.assign(in.begin() + long(at), in.begin() + long(at + size));
        at += size_t(size);
        return true;
    };
    auto offer = std::make_shared<Offer>();
    const uint8_t kind = in[kServerMagic.size()];
    if (kind == kServerText) {
        std::vector<uint8_t> text;
        if (!part(text)) return fail("The clipboard offer is cut short");
        offer->text.emplace(std::string(text.begin(), text.end()));
        wipe_value(text);
    } else if (kind == kServerImage) {
        if (!part(offer->png) || !part(offer->bmp)) return fail("The clipboard offer is cut short");
    } else {
        return fail("Unknown kind of clipboard offer");
    }
    if (at != in.size()) return fail("The clipboard offer has trailing bytes");
    return std::shared_ptr<const Offer>(std::move(offer));
}

Error os_error(const char* what) { return Error(fmt::format("{}: {}", what, std::strerror(errno))); }

// Waits until `fd` is ready for `events` or the deadline passes.
bool wait_fd(int fd, short events, Clock::time_point deadline) {
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() < 0) return false;
        pollfd p{fd, events, 0};
        const int n = poll(&p, 1, int(std::min<long long>(left.count() + 1, 60'000)));
        if (n > 0) return true;
        if (n < 0 && errno != EINTR) return false;
    }
}

struct FdCloser {
    int fd = -1;
    ~FdCloser() {
        if (fd >= 0) close(fd);
    }
};

Result<void> start_clipboard_server(const Offer& offer, std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + std::max<Clock::duration>(timeout, kServerAckFloor);
    std::error_code ec;
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return fail(Error("Cannot find this program's executable: " + ec.message()));

    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return fail(os_error("socketpair"));
    FdCloser ours{pair[0]}, theirs{pair[1]};

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pair[1], 0);
    // Quiet and detached from whatever reads our output, so nothing waits on it for its lifetime.
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    for (int sig : {SIGPIPE, SIGTERM, SIGINT, SIGHUP}) sigaddset(&defaults, sig);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    // Its own session: closing the terminal this program ran in does not end it.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    std::string program = self.string(), argument(kClipboardServerArgument);
    char* argv[] = {program.data(), argument.data(), nullptr};
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, program.c_str(), &actions, &attributes, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (spawned != 0) return fail(Error(fmt::format("Cannot start the clipboard server: {}", std::strerror(spawned))));
    close(theirs.fd);
    theirs.fd = -1;

    auto give_up = [&](Error e) -> Result<void> {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        return fail(std::move(e));
    };
    const WipedBytes message = encode_offer(offer);
    size_t sent = 0;
    while (sent < message->size()) {
        if (!wait_fd(ours.fd, POLLOUT, deadline)) return give_up(Error("The clipboard server did not take the data in time"));
        const ssize_t n = send(ours.fd, message->data() + sent, message->size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) return give_up(os_error("Cannot hand the data to the clipboard server"));
        sent += size_t(n);
    }
    shutdown(ours.fd, SHUT_WR);
    std::string answer;
    char buffer[256];
    while (wait_fd(ours.fd, POLLIN, deadline)) {
        const ssize_t n = recv(ours.fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) break;
        answer.append(buffer, size_t(n));
        if (answer == "1") break;
    }
    if (answer == "1") return {};
    if (answer.size() > 1 && answer[0] == '0') return give_up(Error("The clipboard server failed: " + answer.substr(1)));
    return give_up(Error("The clipboard server did not take the clipboard in time"));
}

}  // namespace

Result<void> SystemClipboardX11::serve_in_background(std::chrono::milliseconds timeout) {
    auto job = submit(Job::Kind::take_offer, timeout);
    MOXU_TRY(finished(*job));
    std::shared_ptr<const Offer> offer;
    {
        std::lock_guard lock(job->mutex);
        offer = job->offer;
    }
    if (!offer) return fail("The clipboard holds nothing of ours to serve");
    return start_clipboard_server(*offer, timeout);
}

int run_clipboard_server() {
    // Standard input is the socket from the program that started us.
    auto answer = [](std::string_view text) { (void)send(0, text.data(), text.size(), MSG_NOSIGNAL); };
    std::vector<uint8_t> input;
    char buffer[64 * 1024];
    for (;;) {
        const ssize_t n = read(0, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        if (input.size() + size_t(n) > kServerMaxInput) {
            answer("0The clipboard offer is too large");
            return 1;
        }
        input.insert(input.end(), buffer, buffer + n);
    }
    WipedBytes received(std::move(input));
    auto offer = decode_offer(*received);
    received.wipe();
    if (!offer) {
        answer("0" + offer.error().message());
        return 1;
    }
    auto clipboard = SystemClipboardX11::create();
    if (!clipboard) {
        answer("0" + clipboard.error().message());
        return 1;
    }
    if (auto written = (*clipboard)->write_offer(std::move(*offer), SystemClipboard::kDefaultTimeout); !written) {
        answer("0" + written.error().message());
        return 1;
    }
    answer("1");
    // Nothing more to say: the starting program may be gone already.
    const int devnull = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (devnull >= 0) {
        dup2(devnull, 0);
        close(devnull);
    }
    (*clipboard)->wait_until_lost();
    return 0;
}

Result<std::unique_ptr<SystemClipboard>> open_system_clipboard() {
    auto clipboard = SystemClipboardX11::create();
    if (!clipboard) return fail(std::move(clipboard).error().context("Failed to open the clipboard"));
    return std::unique_ptr<SystemClipboard>(std::move(clipboard).value());
}

}  // namespace moxu
