// The X11 clipboard against a real X server, with xclip as the other program.

#include <gtest/gtest.h>

#include "core/log.h"
#include "platform/system_clipboard.h"
#include "platform/system_clipboard_x11_test_helpers.h"
#include "support/clipboard_manager.h"
#include "support/fakes/fake_system_clipboard.h"

#include <X11/Xlib.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <thread>

namespace moxu {
namespace {

using namespace std::chrono_literals;
using testx11::Child;
using testx11::capture;
using testx11::wait_until;

constexpr const char* kUtf8Sample = "Olá, ção — ✓ 日本";

std::unique_ptr<SystemClipboard> open_clipboard() {
    auto clipboard = open_system_clipboard();
    EXPECT_TRUE(clipboard) << (clipboard ? "" : clipboard.error().render());
    return clipboard ? std::move(clipboard).value() : nullptr;
}

// xclip in the foreground serving `data` as `target` until it is ended by its pid.
Child xclip_offer(const std::string& data, const std::string& target = "UTF8_STRING") {
    return Child::start({"xclip", "-quiet", "-selection", "clipboard", "-t", target, "-i"}, data);
}

// What xclip reads from the clipboard as `target`; exit code -1 for a failed read.
testx11::Output xclip_read(const std::string& target = "UTF8_STRING") {
    return capture("timeout 10 xclip -selection clipboard -o -t " + target);
}

// xclip has taken the clipboard once the change counter moves past `before`.
void wait_for_owner_change(SystemClipboard& clipboard, uint64_t before) {
    ASSERT_TRUE(wait_until([&] { return clipboard.change_count() > before; }, 5s)) << "the clipboard owner never changed";
}

// Ends xclip and waits until its leaving is seen, so the next copy's change is its own.
void stop_and_wait(SystemClipboard& clipboard, Child& xclip) {
    const uint64_t before = clipboard.change_count();
    xclip.stop();
    wait_for_owner_change(clipboard, before);
}

struct ScopeExit {
    std::function<void()> f;
    ~ScopeExit() { f(); }
};

// Pixels that do not compress, so their PNG stays large.
RgbaImage noise(uint32_t w, uint32_t h) {
    RgbaImage image(w, h);
    uint32_t state = 12345;
    for (size_t i = 0; i < image.pixels.size(); ++i) {
        state = state * 1664525u + 1013904223u;
        image.pixels[i] = (i % 4 == 3) ? 255 : uint8_t(state >> 24);
    }
    return image;
}

RgbaImage pattern(uint32_t w, uint32_t h, bool with_alpha) {
    RgbaImage image(w, h);
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) {
            uint8_t* p = image.pixel(x, y);
            p[0] = uint8_t(x * 7 + y);
            p[1] = uint8_t(y * 5);
            p[2] = uint8_t((x ^ y) * 3);
            p[3] = with_alpha ? uint8_t(255 - (x + y) % 200) : 255;
        }
    return image;
}

// Raw RGBA as ImageMagick decodes `file`.
std::vector<uint8_t> imagemagick_rgba(const std::filesystem::path& file) {
    auto out = capture("convert " + file.string() + " -depth 8 rgba:-");
    EXPECT_EQ(out.exit_code, 0);
    return std::vector<uint8_t>(out.data.begin(), out.data.end());
}

class SystemClipboardX11 : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NE(std::getenv("DISPLAY"), nullptr);
        clipboard_ = open_clipboard();
        ASSERT_NE(clipboard_, nullptr);
    }
    std::unique_ptr<SystemClipboard> clipboard_;
};

TEST_F(SystemClipboardX11, ReadsTextThatXclipCopied) {
    for (const std::string& text : {std::string(kUtf8Sample), std::string("two\nlines\ttab"), std::string(1 << 20, 'x')}) {
        const uint64_t before = clipboard_->change_count();
        Child xclip = xclip_offer(text);
        ScopeExit leave([&] { stop_and_wait(*clipboard_, xclip); });
        wait_for_owner_change(*clipboard_, before);
        log::Capture logs;
        auto read = clipboard_->read_text(5s);
        ASSERT_TRUE(read) << read.error().render();
        ASSERT_TRUE(read->has_value());
        EXPECT_EQ(read->value().size(), text.size());
        EXPECT_TRUE(read->value() == text);
        // xclip sends a mebibyte in INCR chunks.
        EXPECT_EQ(logs.count(log::Level::debug, "Clipboard: receiving UTF8_STRING in chunks"), text.size() >= (1u << 20) ? 1u : 0u);
    }
}

TEST_F(SystemClipboardX11, FallsBackToLatin1StringWhenUtf8IsNotOffered) {
    const uint64_t before = clipboard_->change_count();
    Child xclip = xclip_offer("caf\xe9", "STRING");
    wait_for_owner_change(*clipboard_, before);
    auto read = clipboard_->read_text(5s);
    ASSERT_TRUE(read && read->has_value());
    EXPECT_EQ(read->value(), "café");
}

TEST_F(SystemClipboardX11, ServesWrittenTextToXclipInEveryTextTarget) {
    ASSERT_TRUE(clipboard_->write_text(kUtf8Sample));
    EXPECT_EQ(xclip_read("UTF8_STRING").data, kUtf8Sample);
    EXPECT_EQ(xclip_read("TEXT").data, kUtf8Sample);
    // Latin-1 carries what it can; the rest becomes '?'.
    EXPECT_EQ(xclip_read("STRING").data, "Ol\xe1, \xe7\xe3o ? ? ??");
    auto targets = xclip_read("TARGETS");
    for (const char* t : {"TARGETS", "UTF8_STRING", "STRING", "TEXT"}) EXPECT_NE(targets.data.find(t), std::string::npos) << t;
    EXPECT_EQ(targets.data.find("image/png"), std::string::npos);
    EXPECT_NE(xclip_read("image/png").exit_code, 0);
    // We read back what we serve, through the server like anyone else.
    auto own = clipboard_->read_text(5s);
    ASSERT_TRUE(own && own->has_value());
    EXPECT_EQ(own->value(), kUtf8Sample);
}

TEST_F(SystemClipboardX11, ServesOneMebibyteOfTextInIncrementalChunks) {
    std::string text(1 << 20, '\0');
    for (size_t i = 0; i < text.size(); ++i) text[i] = char('a' + (i * 31) % 26);
    ASSERT_TRUE(clipboard_->write_text(text));
    log::Capture logs;
    auto out = xclip_read("UTF8_STRING");
    EXPECT_EQ(logs.count(log::Level::debug, "Clipboard: sending 1048576 bytes in chunks"), 1u);
    EXPECT_EQ(out.exit_code, 0);
    EXPECT_EQ(out.data.size(), text.size());
    EXPECT_TRUE(out.data == text);
}

TEST_F(SystemClipboardX11, ReadsBackLargeDataItServesItself) {
    // The same thread serves the INCR chunks and reads them.
    const std::string text(1 << 20, 'q');
    ASSERT_TRUE(clipboard_->write_text(text));
    for (int i = 0; i < 2; ++i) {
        auto read = clipboard_->read_text(5s);
        ASSERT_TRUE(read) << read.error().render();
        ASSERT_TRUE(read->has_value());
        EXPECT_TRUE(read->value() == text);
    }
    const RgbaImage image = noise(700, 500);
    ASSERT_TRUE(clipboard_->write_image(image, 5s));
    auto read = clipboard_->read_image(5s);
    ASSERT_TRUE(read && read->has_value());
    EXPECT_TRUE(read->value().image == image);
    // Others are still served afterwards.
    ASSERT_TRUE(clipboard_->write_text("small"));
    EXPECT_EQ(xclip_read().data, "small");
    EXPECT_EQ(xclip_read("UTF8_STRING").data, "small");
}

TEST_F(SystemClipboardX11, WrittenPngDecodesToTheSamePixelsElsewhere) {
    testx11::TempFolder dir;
    const RgbaImage image = pattern(300, 200, true);
    ASSERT_TRUE(clipboard_->write_image(image));
    auto targets = xclip_read("TARGETS");
    EXPECT_NE(targets.data.find("image/png"), std::string::npos);
    EXPECT_NE(targets.data.find("image/bmp"), std::string::npos);
    EXPECT_EQ(targets.data.find("UTF8_STRING"), std::string::npos);

    auto png = xclip_read("image/png");
    ASSERT_EQ(png.exit_code, 0);
    ASSERT_EQ(png.data.substr(1, 3), "PNG");
    testx11::write_file(dir.path() / "out.png", png.data);
    EXPECT_EQ(imagemagick_rgba(dir.path() / "out.png"), image.pixels);

    auto bmp = xclip_read("image/bmp");
    ASSERT_EQ(bmp.exit_code, 0);
    ASSERT_EQ(bmp.data.substr(0, 2), "BM");
    testx11::write_file(dir.path() / "out.bmp", bmp.data);
    const auto bmp_pixels = imagemagick_rgba(dir.path() / "out.bmp");
    ASSERT_EQ(bmp_pixels.size(), image.pixels.size());
    // ImageMagick may drop the alpha of a plain 32-bit BMP; the colours must match.
    for (size_t i = 0; i < bmp_pixels.size(); i += 4)
        ASSERT_TRUE(std::equal(&bmp_pixels[i], &bmp_pixels[i] + 3, &image.pixels[i])) << "pixel " << i / 4;

    // Our 32-bit top-down BMP, offered back by another program, reads with its alpha.
    const uint64_t before = clipboard_->change_count();
    Child xclip = Child::start(
        {"xclip", "-quiet", "-selection", "clipboard", "-t", "image/bmp", "-i", (dir.path() / "out.bmp").string()}, "");
    wait_for_owner_change(*clipboard_, before);
    auto read = clipboard_->read_image(5s);
    ASSERT_TRUE(read) << read.error().render();
    ASSERT_TRUE(read->has_value());
    EXPECT_EQ(read->value().mime, "image/bmp");
    EXPECT_TRUE(read->value().image == image);
}

TEST_F(SystemClipboardX11, LargeImageRoundTripsThroughXclip) {
    // About 7 MiB of pixels whose PNG is as large: both directions go in INCR chunks.
    const RgbaImage image = noise(1400, 1300);
    ASSERT_TRUE(clipboard_->write_image(image, 10s));
    testx11::TempFolder dir;
    log::Capture sent;
    auto png = xclip_read("image/png");
    ASSERT_EQ(png.exit_code, 0);
    EXPECT_EQ(sent.count_containing(log::Level::debug, "in chunks"), 1u);
    testx11::write_file(dir.path() / "big.png", png.data);

    const uint64_t before = clipboard_->change_count();
    Child xclip = Child::start({"xclip", "-quiet", "-selection", "clipboard", "-t", "image/png", "-i",
                                (dir.path() / "big.png").string()},
                               "");
    wait_for_owner_change(*clipboard_, before);
    log::Capture logs;
    auto read = clipboard_->read_image(10s);
    ASSERT_TRUE(read) << read.error().render();
    ASSERT_TRUE(read->has_value());
    EXPECT_EQ(read->value().mime, "image/png");
    EXPECT_TRUE(read->value().image == image);
    EXPECT_EQ(logs.count(log::Level::debug, "Clipboard: receiving image/png in chunks"), 1u);
}

struct ForeignImageCase {
    const char* name;
    const char* target;
    const char* imagemagick_output;  // how convert writes the file
    int tolerance;                   // per channel; JPEG is lossy
};

class ForeignImage : public SystemClipboardX11, public ::testing::WithParamInterface<ForeignImageCase> {};

TEST_P(ForeignImage, ReadsAnImageAnotherProgramCopied) {
    const auto& c = GetParam();
    testx11::TempFolder dir;
    const RgbaImage image = pattern(40, 30, false);
    testx11::write_file(dir.path() / "in.rgba", std::string(image.pixels.begin(), image.pixels.end()));
    const auto file = dir.path() / "img";
    ASSERT_EQ(std::system(("convert -size 40x30 -depth 8 rgba:" + (dir.path() / "in.rgba").string() +
                           " -quality 100 " + c.imagemagick_output + ":" + file.string())
                              .c_str()),
              0);
    const uint64_t before = clipboard_->change_count();
    Child xclip = Child::start({"xclip", "-quiet", "-selection", "clipboard", "-t", c.target, "-i", file.string()}, "");
    wait_for_owner_change(*clipboard_, before);
    auto read = clipboard_->read_image(5s);
    ASSERT_TRUE(read) << read.error().render();
    ASSERT_TRUE(read->has_value());
    EXPECT_EQ(read->value().mime, c.target);
    const RgbaImage& got = read->value().image;
    ASSERT_EQ(got.width, image.width);
    ASSERT_EQ(got.height, image.height);
    int worst = 0;
    for (size_t i = 0; i < got.pixels.size(); ++i) worst = std::max(worst, std::abs(int(got.pixels[i]) - int(image.pixels[i])));
    EXPECT_LE(worst, c.tolerance);
    // Offering an image is no text.
    auto text = clipboard_->read_text(2s);
    ASSERT_TRUE(text);
    EXPECT_FALSE(text->has_value());
}

INSTANTIATE_TEST_SUITE_P(Formats, ForeignImage,
                         ::testing::Values(ForeignImageCase{"png", "image/png", "-alpha off png", 0},
                                           // 24-bit, bottom-up
                                           ForeignImageCase{"bmp24", "image/bmp", "-alpha off bmp3", 0},
                                           // 32-bit with bit-field masks and an alpha mask
                                           ForeignImageCase{"bmp32", "image/bmp", "-alpha on -define bmp:format=bmp4 bmp", 0},
                                           ForeignImageCase{"jpeg", "image/jpeg", "-alpha off jpeg", 40}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SystemClipboardX11, ClearLeavesNothingToRead) {
    ASSERT_TRUE(clipboard_->write_text("secret"));
    ASSERT_TRUE(clipboard_->clear());
    EXPECT_NE(xclip_read().exit_code, 0);
    auto text = clipboard_->read_text(2s);
    ASSERT_TRUE(text);
    EXPECT_FALSE(text->has_value());
    EXPECT_EQ(clipboard_->owner_process_name(), std::nullopt);

    // Also when another program owned it.
    const uint64_t before = clipboard_->change_count();
    Child xclip = xclip_offer("theirs");
    wait_for_owner_change(*clipboard_, before);
    ASSERT_TRUE(clipboard_->clear());
    EXPECT_NE(xclip_read().exit_code, 0);
    // Writing after a clear serves the new text.
    ASSERT_TRUE(clipboard_->write_text("after clear"));
    EXPECT_EQ(xclip_read().data, "after clear");
}

TEST_F(SystemClipboardX11, CounterMovesOnEveryCopyAndNotOnReads) {
    uint64_t count = clipboard_->change_count();
    for (int i = 0; i < 3; ++i) {
        Child xclip = xclip_offer("copy " + std::to_string(i));
        wait_for_owner_change(*clipboard_, count);
        count = clipboard_->change_count();
        for (int r = 0; r < 3; ++r) {
            auto text = clipboard_->read_text(2s);
            ASSERT_TRUE(text) << text.error().render();
            ASSERT_TRUE(text->has_value()) << "copy " << i << " read " << r;
            EXPECT_EQ(text->value(), "copy " + std::to_string(i));
        }
        ASSERT_EQ(xclip_read().exit_code, 0);
        // Give a stray notification the time to arrive before the counter is compared.
        std::this_thread::sleep_for(100ms);
        EXPECT_EQ(clipboard_->change_count(), count);
        // The owner leaving is a change too.
        xclip.stop();
        wait_for_owner_change(*clipboard_, count);
        count = clipboard_->change_count();
    }
    ASSERT_TRUE(clipboard_->write_text("ours"));
    EXPECT_TRUE(wait_until([&] { return clipboard_->change_count() > count; }, 5s));
}

TEST_F(SystemClipboardX11, OwnerNameIsTheCopyingProgram) {
    const uint64_t before = clipboard_->change_count();
    Child xclip = xclip_offer("named");
    wait_for_owner_change(*clipboard_, before);
    EXPECT_EQ(clipboard_->owner_process_name(), "xclip");
    ASSERT_TRUE(clipboard_->write_text("mine"));
    EXPECT_EQ(clipboard_->owner_process_name(),
              std::filesystem::read_symlink("/proc/self/exe").filename().string());
}

TEST_F(SystemClipboardX11, ForkingCopierIsNamedThroughTheConnectionItInherited) {
    // Without -quiet xclip connects, takes the clipboard, forks and its first process ends: the
    // X server knows the client only by a process that is gone.
    const uint64_t before = clipboard_->change_count();
    ASSERT_EQ(std::system("printf forked | xclip -selection clipboard -i"), 0);
    wait_for_owner_change(*clipboard_, before);
    EXPECT_EQ(clipboard_->owner_process_name(), "xclip");
    // Taking the clipboard back ends the forked xclip.
    ASSERT_TRUE(clipboard_->write_text("mine"));
}

// The targets a read of TARGETS lists, as xclip prints them.
bool lists_target(const std::string& targets, const std::string& name) {
    return ("\n" + targets).find("\n" + name + "\n") != std::string::npos;
}

TEST_F(SystemClipboardX11, ServesSeveralTargetsInOneMultipleRequest) {
    ASSERT_TRUE(clipboard_->write_text("one request"));
    const std::string targets = xclip_read("TARGETS").data;
    EXPECT_TRUE(lists_target(targets, "MULTIPLE")) << targets;
    EXPECT_TRUE(lists_target(targets, "SAVE_TARGETS")) << targets;

    // A requestor of our own making: UTF8_STRING, an image we do not have, and STRING.
    Display* d = XOpenDisplay(nullptr);
    ASSERT_NE(d, nullptr);
    ScopeExit close_display([&] { XCloseDisplay(d); });
    const Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0);
    auto atom = [&](const char* name) { return XInternAtom(d, name, False); };
    const long pairs[] = {long(atom("UTF8_STRING")), long(atom("P_UTF8")), long(atom("image/png")), long(atom("P_PNG")),
                          long(XA_STRING), long(atom("P_STRING"))};
    XChangeProperty(d, w, atom("P_MULTIPLE"), atom("ATOM_PAIR"), 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(pairs), 6);
    XConvertSelection(d, atom("CLIPBOARD"), atom("MULTIPLE"), atom("P_MULTIPLE"), w, CurrentTime);
    XEvent e;
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    bool answered = false;
    while (!answered && std::chrono::steady_clock::now() < deadline) {
        if (XCheckTypedWindowEvent(d, w, SelectionNotify, &e)) answered = true;
        else std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(answered);
    ASSERT_EQ(e.xselection.property, atom("P_MULTIPLE"));
    auto read = [&](Atom property) {
        Atom type;
        int format;
        unsigned long count, after;
        unsigned char* data = nullptr;
        XGetWindowProperty(d, w, property, 0, 1 << 20, False, AnyPropertyType, &type, &format, &count, &after, &data);
        std::string out;
        if (data) {
            out.assign(reinterpret_cast<char*>(data), format == 32 ? count * sizeof(long) : count);
            XFree(data);
        }
        return out;
    };
    EXPECT_EQ(read(atom("P_UTF8")), "one request");
    EXPECT_EQ(read(atom("P_STRING")), "one request");
    // The pair we could not convert comes back with None as its property.
    const std::string back = read(atom("P_MULTIPLE"));
    ASSERT_EQ(back.size(), 6 * sizeof(long));
    const long* got = reinterpret_cast<const long*>(back.data());
    EXPECT_EQ(got[1], long(atom("P_UTF8")));
    EXPECT_EQ(got[3], 0);
    EXPECT_EQ(got[5], long(atom("P_STRING")));
}

// Our clipboard object ends as the program that made it would, and the data must outlive it.
class HandOver : public SystemClipboardX11 {};

TEST_F(HandOver, ManagerKeepsTextAndImagesAfterWeEnd) {
    test::StandInClipboardManager manager;
    ASSERT_TRUE(manager.running());

    ASSERT_TRUE(clipboard_->write_text(kUtf8Sample));
    auto handed = clipboard_->hand_over_to_manager(3s);
    ASSERT_TRUE(handed) << handed.error().render();
    EXPECT_EQ(*handed, ClipboardHandover::manager_saved);
    EXPECT_EQ(manager.saved_targets(), (std::set<std::string>{"UTF8_STRING", "STRING", "TEXT"}));
    clipboard_.reset();
    EXPECT_EQ(xclip_read("UTF8_STRING").data, kUtf8Sample);

    // An image large enough that both its forms go to the manager in INCR chunks inside the
    // one MULTIPLE request.
    clipboard_ = open_clipboard();
    const RgbaImage image = noise(600, 500);
    ASSERT_TRUE(clipboard_->write_image(image, 10s));
    handed = clipboard_->hand_over_to_manager(5s);
    ASSERT_TRUE(handed) << handed.error().render();
    EXPECT_EQ(*handed, ClipboardHandover::manager_saved);
    EXPECT_EQ(manager.saved_targets(), (std::set<std::string>{"image/png", "image/bmp"}));
    clipboard_.reset();
    testx11::TempFolder dir;
    auto png = xclip_read("image/png");
    ASSERT_EQ(png.exit_code, 0);
    testx11::write_file(dir.path() / "kept.png", png.data);
    EXPECT_EQ(imagemagick_rgba(dir.path() / "kept.png"), image.pixels);
    EXPECT_EQ(manager.save_requests(), 2);
}

TEST_F(HandOver, NothingToHandOverWithoutAManagerOrWhenTheClipboardIsNotOurs) {
    {
        ASSERT_TRUE(clipboard_->write_text("no manager here"));
        const auto start = std::chrono::steady_clock::now();
        auto handed = clipboard_->hand_over_to_manager(3s);
        ASSERT_TRUE(handed);
        EXPECT_EQ(*handed, ClipboardHandover::no_manager);
        EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
    }
    test::StandInClipboardManager manager;
    const uint64_t before = clipboard_->change_count();
    Child xclip = xclip_offer("someone else's");
    wait_for_owner_change(*clipboard_, before);
    auto handed = clipboard_->hand_over_to_manager(3s);
    ASSERT_TRUE(handed);
    EXPECT_EQ(*handed, ClipboardHandover::not_ours);
    EXPECT_EQ(manager.save_requests(), 0);
    EXPECT_FALSE(clipboard_->serve_in_background(1s)) << "nothing of ours to serve";
}

TEST_F(HandOver, ManagerThatRefusesOrNeverAnswersCostsAtMostTheWait) {
    ASSERT_TRUE(clipboard_->write_text("refused"));
    {
        test::StandInClipboardManager refusing(test::StandInClipboardManager::Behaviour::refuses);
        auto handed = clipboard_->hand_over_to_manager(3s);
        ASSERT_TRUE(handed);
        EXPECT_EQ(*handed, ClipboardHandover::manager_refused);
    }
    test::StandInClipboardManager silent(test::StandInClipboardManager::Behaviour::never_answers);
    const auto start = std::chrono::steady_clock::now();
    auto handed = clipboard_->hand_over_to_manager(700ms);
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(handed);
    EXPECT_EQ(*handed, ClipboardHandover::manager_timed_out);
    EXPECT_EQ(silent.save_requests(), 1);
    EXPECT_GE(took, 650ms);
    EXPECT_LT(took, 2s);
    // We still own and serve the clipboard, and a later hand-over starts afresh.
    EXPECT_EQ(xclip_read().data, "refused");
}

TEST_F(SystemClipboardX11, ReadsEndByTheirTimeOut) {
    // Nobody owns the clipboard: an answer, and it is "nothing".
    ASSERT_TRUE(clipboard_->clear());
    auto none = clipboard_->read_text(500ms);
    ASSERT_TRUE(none);
    EXPECT_FALSE(none->has_value());
    auto no_image = clipboard_->read_image(500ms);
    ASSERT_TRUE(no_image);
    EXPECT_FALSE(no_image->has_value());

    // Time-outs at the ends of the range neither overflow nor wait.
    EXPECT_TRUE(clipboard_->read_text(std::chrono::milliseconds::max()));
    auto at_once = clipboard_->read_text(std::chrono::milliseconds(-5));
    ASSERT_FALSE(at_once);
    EXPECT_EQ(at_once.error().message(), "Clipboard timed out");

    // An owner that never answers: the read fails when its time is up, not before and not long after.
    Display* silent = XOpenDisplay(nullptr);
    ASSERT_NE(silent, nullptr);
    Window w = XCreateSimpleWindow(silent, DefaultRootWindow(silent), 0, 0, 1, 1, 0, 0, 0);
    XSetSelectionOwner(silent, XInternAtom(silent, "CLIPBOARD", False), w, CurrentTime);
    XSync(silent, False);
    for (auto timeout : {300ms, 800ms}) {
        const auto start = std::chrono::steady_clock::now();
        auto read = clipboard_->read_text(timeout);
        const auto took = std::chrono::steady_clock::now() - start;
        ASSERT_FALSE(read);
        EXPECT_EQ(read.error().message(), "Clipboard timed out");
        EXPECT_GE(took, timeout);
        EXPECT_LT(took, timeout + 500ms);
    }
    // The clipboard thread is free again once the silent owner leaves.
    XDestroyWindow(silent, w);
    XCloseDisplay(silent);
    ASSERT_TRUE(clipboard_->write_text("after silence"));
    EXPECT_EQ(xclip_read().data, "after silence");
}

TEST_F(SystemClipboardX11, CallsFromManyThreadsAllComplete) {
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 20; ++i) {
                const std::string text = "thread " + std::to_string(t) + " item " + std::to_string(i);
                if (!clipboard_->write_text(text, 5s)) ++failures;
                auto read = clipboard_->read_text(5s);
                if (!read || !read->has_value() || read->value().rfind("thread ", 0) != 0) ++failures;
            }
        });
    for (auto& th : threads) th.join();
    EXPECT_EQ(failures.load(), 0);
}

// The fake that unit tests use behaves as the real clipboard does in what callers rely on.
void clipboard_contract(SystemClipboard& clipboard) {
    const uint64_t start = clipboard.change_count();
    ASSERT_TRUE(clipboard.write_text("contract"));
    EXPECT_TRUE(wait_until([&] { return clipboard.change_count() > start; }, 5s));
    auto text = clipboard.read_text(2s);
    ASSERT_TRUE(text && text->has_value());
    EXPECT_EQ(text->value(), "contract");
    auto no_image = clipboard.read_image(2s);
    ASSERT_TRUE(no_image);
    EXPECT_FALSE(no_image->has_value());

    const RgbaImage image = pattern(8, 4, true);
    ASSERT_TRUE(clipboard.write_image(image));
    auto read = clipboard.read_image(2s);
    ASSERT_TRUE(read && read->has_value());
    EXPECT_TRUE(read->value().image == image);
    auto no_text = clipboard.read_text(2s);
    ASSERT_TRUE(no_text);
    EXPECT_FALSE(no_text->has_value());

    const uint64_t before_clear = clipboard.change_count();
    ASSERT_TRUE(clipboard.clear());
    EXPECT_TRUE(wait_until([&] { return clipboard.change_count() > before_clear; }, 5s));
    auto after = clipboard.read_text(2s);
    ASSERT_TRUE(after);
    EXPECT_FALSE(after->has_value());
    EXPECT_EQ(clipboard.owner_process_name(), std::nullopt);
}

TEST_F(SystemClipboardX11, FakeKeepsTheSameContract) {
    clipboard_contract(*clipboard_);
    test::FakeSystemClipboard fake;
    clipboard_contract(fake);
}

TEST(SystemClipboardX11Lifecycle, ServerGoingAwayFailsCallsWithoutEndingTheProcess) {
    testx11::PrivateXServer server;
    ASSERT_FALSE(server.display().empty());
    std::unique_ptr<SystemClipboard> clipboard;
    {
        test::ScopedEnv env;
        env.set("DISPLAY", server.display());
        clipboard = open_clipboard();
    }
    ASSERT_NE(clipboard, nullptr);
    ASSERT_TRUE(clipboard->write_text("before"));
    const size_t threads_alive = testx11::thread_count();
    server.stop();
    // The clipboard thread notices and ends; every call then fails at once or by its time-out.
    EXPECT_TRUE(wait_until([&] { return testx11::thread_count() < threads_alive; }, 5s));
    for (int i = 0; i < 2; ++i) {
        const auto start = std::chrono::steady_clock::now();
        EXPECT_FALSE(clipboard->read_text(500ms));
        EXPECT_FALSE(clipboard->write_text("after", 500ms));
        EXPECT_EQ(clipboard->owner_process_name(500ms), std::nullopt);
        EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    }
    clipboard.reset();
}

TEST(SystemClipboardX11Lifecycle, LeavesNoThreadWindowOrConnectionBehind) {
    const size_t threads_before = testx11::thread_count();
    const size_t fds_before = testx11::open_fd_count();
    {
        auto clipboard = open_clipboard();
        ASSERT_NE(clipboard, nullptr);
        ASSERT_TRUE(clipboard->write_text(std::string(600 * 1024, 'z')));
        ASSERT_EQ(xclip_read().data.size(), 600u * 1024);
        EXPECT_GT(testx11::thread_count(), threads_before);
        EXPECT_NE(capture("xwininfo -root -tree").data.find("\"moxu clipboard\""), std::string::npos);
    }
    // A joined thread may linger in /proc for a moment after it ended.
    EXPECT_TRUE(wait_until([&] { return testx11::thread_count() == threads_before; }, 2s))
        << testx11::thread_count() << " threads, " << threads_before << " before";
    EXPECT_EQ(testx11::open_fd_count(), fds_before);
    EXPECT_EQ(capture("xwininfo -root -tree").data.find("\"moxu clipboard\""), std::string::npos);
    // Our data left with us.
    EXPECT_NE(xclip_read().exit_code, 0);
}

}  // namespace
}  // namespace moxu
