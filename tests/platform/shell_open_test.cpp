// Which clipboard texts may be opened, as what URI, and a real hand-over to the default handler
// that a test .desktop file registers in a temporary data folder.

#include "platform/shell_open.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>

#include "core/log.h"
#include "support/private_bus.h"
#include "support/temp_home.h"

namespace moxu::platform {
namespace {

struct UriCase {
    const char* text;
    std::optional<std::string> uri;  // none: refused
};

TEST(ShellOpenRules, WebAddressesFromClipboardText) {
    const UriCase cases[] = {
        {"https://example.org/a?b=c#d", "https://example.org/a?b=c#d"},
        {"  http://example.org\n", "http://example.org"},
        {"HTTPS://Example.org", "HTTPS://Example.org"},
        {"www.example.org/path", "https://www.example.org/path"},
        {"https://example.org/é", "https://example.org/%C3%A9"},
        {"https://user@example.org:8080/", "https://user@example.org:8080/"},
        {"https://exa mple.org", std::nullopt},
        {"https://example.org/\nrm -rf ~", std::nullopt},
        {"https://", std::nullopt},
        {"https://-x/", std::nullopt},
        {"javascript:alert(1)", std::nullopt},
        {"file:///etc/passwd", std::nullopt},
        {"ftp://example.org", std::nullopt},
        {"just some text", std::nullopt},
        {"", std::nullopt},
    };
    for (const UriCase& c : cases) {
        Result<std::string> uri = web_uri_from_text(c.text);
        if (c.uri) {
            ASSERT_TRUE(uri) << c.text;
            EXPECT_EQ(*uri, *c.uri) << c.text;
        } else {
            EXPECT_FALSE(uri) << c.text << " gave " << (uri ? *uri : "");
        }
    }
}

TEST(ShellOpenRules, MailtoOnlyForOnePlainAddress) {
    const UriCase cases[] = {
        {"user@example.org", "mailto:user@example.org"},
        {"mailto:user@example.org", "mailto:user@example.org"},
        {"first.last+tag@sub.example.co", "mailto:first.last%2Btag@sub.example.co"},
        // Header fields inside the local part are encoded, so they stay part of the address.
        {"a?attach=x@example.org", "mailto:a%3Fattach%3Dx@example.org"},
        {"user@example.org?attach=/etc/passwd", std::nullopt},
        {"mailto:user@example.org?cc=other@example.org", std::nullopt},
        {"user@example.org\nBcc: other@example.org", std::nullopt},
        {"user@localhost", std::nullopt},
        {"@example.org", std::nullopt},
        {"two..dots@example.org", std::nullopt},
        {"user@-bad.example", std::nullopt},
        {"no address", std::nullopt},
    };
    for (const UriCase& c : cases) {
        Result<std::string> uri = mailto_uri_from_text(c.text);
        if (c.uri) {
            ASSERT_TRUE(uri) << c.text;
            EXPECT_EQ(*uri, *c.uri) << c.text;
        } else {
            EXPECT_FALSE(uri) << c.text << " gave " << (uri ? *uri : "");
        }
    }
}

TEST(ShellOpenRules, OtherSchemesAreRefusedBeforeAnyHandlerIsSought) {
    for (const char* uri : {"javascript:alert(1)", "ftp://example.org", "smb://host/share", "relative/path",
                            "https://example.org/a b"}) {
        EXPECT_FALSE(shell_open(uri)) << uri;
    }
}

TEST(ShellOpenRules, RefusedClipboardTextIsLoggedByLengthOnly) {
    log::Capture logs;
    EXPECT_FALSE(open_clipboard_target("file:///home/secret"));
    EXPECT_EQ(logs.count_containing(log::Level::warn, "Refused to open clipboard text (19 chars)"), 1u);
    EXPECT_FALSE(logs.contains("secret"));
}

// A handler registered for https and mailto that writes the URI it was given into a FIFO.
class RecordingHandler {
public:
    RecordingHandler() {
        const auto apps = home_.data_home() / "applications";
        std::filesystem::create_directories(apps);
        std::filesystem::create_directories(home_.config_home());
        std::filesystem::create_directories(empty_);
        fifo_ = home_.path() / "launched.fifo";
        EXPECT_EQ(::mkfifo(fifo_.c_str(), 0600), 0);
        const auto script = home_.path() / "record.sh";
        test::write_file(script, "#!/bin/sh\nprintf '%s|%s\\n' \"$#\" \"$1\" > '" + fifo_.string() + "'\n");
        std::filesystem::permissions(script, std::filesystem::perms::owner_all);
        test::write_file(apps / "moxu-test-handler.desktop",
                         "[Desktop Entry]\nType=Application\nName=Recorder\nExec=" + script.string() +
                             " %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;x-scheme-handler/mailto;\n");
        test::write_file(home_.config_home() / "mimeapps.list",
                         "[Default Applications]\nx-scheme-handler/https=moxu-test-handler.desktop\n"
                         "x-scheme-handler/mailto=moxu-test-handler.desktop\n");
        // Only the test's folder holds applications.
        home_.env().set("XDG_DATA_DIRS", empty_.string());
        home_.env().set("XDG_CONFIG_DIRS", empty_.string());
        read_fd_ = ::open(fifo_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        // Held open so the reader sees no end of file before the handler writes.
        keep_fd_ = ::open(fifo_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    }
    ~RecordingHandler() {
        ::close(read_fd_);
        ::close(keep_fd_);
    }

    // "<argument count>|<first argument>" of the next launch, or empty after 10 s.
    std::string next_launch() {
        std::string line;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (line.find('\n') == std::string::npos) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                                    std::chrono::steady_clock::now());
            if (left.count() <= 0) return {};
            pollfd p{read_fd_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
            char buf[512];
            const ssize_t n = ::read(read_fd_, buf, sizeof buf);
            if (n > 0) line.append(buf, static_cast<size_t>(n));
        }
        line.pop_back();
        return line;
    }

private:
    test::TempHome home_;
    std::filesystem::path empty_ = home_.path() / "empty";
    std::filesystem::path fifo_;
    int read_fd_ = -1;
    int keep_fd_ = -1;
};

TEST(ShellOpenLaunch, HandsTheUriToTheDefaultHandlerAsOneArgument) {
    test::PrivateBus bus;
    RecordingHandler handler;
    ASSERT_TRUE(open_clipboard_target("www.example.org/search?q=a&b=1"));
    EXPECT_EQ(handler.next_launch(), "1|https://www.example.org/search?q=a&b=1");
    ASSERT_TRUE(open_clipboard_target("mailto:a?attach=x@example.org"));
    EXPECT_EQ(handler.next_launch(), "1|mailto:a%3Fattach%3Dx@example.org");
}

}  // namespace
}  // namespace moxu::platform
