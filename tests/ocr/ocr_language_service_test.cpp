#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>

#include "core/log.h"
#include "core/runtime.h"
#include "database/ocr_language_repo.h"
#include "database/repository_fixture.h"
#include "ocr/ocr_language_service.h"
#include "support/local_http_server.h"

namespace moxu {
namespace {
namespace fs = std::filesystem;
using test::LocalHttpServer;

std::string body_of(size_t n) {
    std::string body(n, '\0');
    for (size_t i = 0; i < n; ++i) body[i] = char('a' + i % 26);
    return body;
}

std::string ok_reply(const std::string& body) {
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

class OcrLanguageServiceTest : public test::RepositoryTest {
protected:
    void SetUp() override {
        RepositoryTest::SetUp();
        repo_ = std::make_shared<database::OcrLanguageRepo>(connection_);
    }

    std::shared_ptr<OCRLanguageService> make_service(const std::string& base_url, bool with_repo = true) {
        OCRLanguageService::Options options;
        options.tessdata_path = tessdata_;
        options.base_url = base_url;
        auto service = OCRLanguageService::create(options);
        EXPECT_TRUE(service);
        if (with_repo) (*service)->set_repository(repo_);
        return *service;
    }

    Status download(const std::shared_ptr<OCRLanguageService>& service, OcrLanguage language,
                    OCRLanguageService::Progress progress = nullptr) {
        return rt_.block_on(service->download_language(std::move(language), std::move(progress)));
    }

    int64_t rows(const std::string& code) {
        return scalar("SELECT COUNT(*) FROM ocr_languages WHERE code = '" + code + "'");
    }
    bool folder_has_only(const std::vector<std::string>& names) {
        std::vector<std::string> seen;
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(tessdata_, ec)) seen.push_back(e.path().filename().string());
        std::sort(seen.begin(), seen.end());
        auto want = names;
        std::sort(want.begin(), want.end());
        return seen == want;
    }

    Runtime rt_{2, 2};
    fs::path tessdata_ = home_.path() / "local" / "moxu-notes-tray" / "tessdata";
    std::shared_ptr<database::OcrLanguageRepo> repo_;
};

TEST_F(OcrLanguageServiceTest, SuccessfulDownloadWritesFileAndRowWithReceivedBytes) {
    const std::string body = body_of(300000);
    LocalHttpServer server([&](const std::string& path) {
        return path == "/files/eng.traineddata" ? ok_reply(body) : "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n";
    });
    auto service = make_service(server.base_url());
    std::vector<std::pair<uint64_t, uint64_t>> progress;
    // The window's estimate differs from what arrives; the row keeps what arrived.
    auto language = ocr_language_service::language_info("eng", "", 4945000);
    auto st = download(service, language, [&](uint64_t done, uint64_t total) { progress.emplace_back(done, total); });
    ASSERT_TRUE(st) << st.error().render();

    EXPECT_EQ(test::read_file(tessdata_ / "eng.traineddata"), body);
    EXPECT_TRUE(folder_has_only({"eng.traineddata"}));
    EXPECT_EQ(scalar("SELECT file_size FROM ocr_languages WHERE code = 'eng'"), 300000);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM ocr_languages WHERE code = 'eng' AND name = 'English' AND "
                     "file_name = 'eng.traineddata' AND download_url = '" + server.base_url() + "eng.traineddata' AND "
                     "installed_at > 0"),
              1);
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.back(), (std::pair<uint64_t, uint64_t>{300000, 300000}));
    for (size_t i = 1; i < progress.size(); ++i) EXPECT_GT(progress[i].first, progress[i - 1].first);

    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_NE(requests[0].find("User-Agent: moxu-notes-tray/2.0\r\n"), std::string::npos);
    EXPECT_TRUE(rt_.block_on(service->is_language_installed("eng")));
    EXPECT_EQ(rt_.block_on(service->list_installed_languages()), (std::vector<std::string>{"eng"}));
}

TEST_F(OcrLanguageServiceTest, FailedTransfersLeaveNoFileAndNoRow) {
    const std::string body = body_of(200000);
    LocalHttpServer server([&](const std::string& path) -> std::string {
        if (path == "/files/por.traineddata") return "HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\n\r\nnot found";
        if (path == "/files/spa.traineddata")
            return "HTTP/1.1 200 OK\r\nContent-Length: 200000\r\n\r\n" + body.substr(0, 100000);
        if (path == "/files/fra.traineddata") return "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + body;
        if (path == "/files/deu.traineddata") return "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\n\r\n";
        return "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\n\r\n";
    });
    auto service = make_service(server.base_url());
    struct Case {
        const char* code;
        std::string message;
    } cases[] = {
        {"por", "Download failed with status: 404 Not Found"},
        {"deu", "Download failed with status: 503 Service Unavailable"},
        {"spa", "Failed to read chunk"},
        // No length from the server and less than any real language file.
        {"fra", "Downloaded file is too small to be language data: 200000 bytes"},
    };
    for (const auto& c : cases) {
        auto st = download(service, ocr_language_service::language_info(c.code, "", 0));
        ASSERT_FALSE(st) << c.code;
        EXPECT_EQ(st.error().message(), c.message) << c.code;
        EXPECT_EQ(rows(c.code), 0) << c.code;
    }
    EXPECT_TRUE(folder_has_only({}));

    // Nothing listens here: the request itself cannot start.
    auto refused = download(service, ocr_language_service::language_info("ita", "http://127.0.0.1:1/ita.traineddata", 0));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "Failed to start download");
    EXPECT_TRUE(folder_has_only({}));
}

TEST_F(OcrLanguageServiceTest, LargeDownloadWithoutLengthAndRedirectsAreAccepted) {
    const std::string body = body_of(kMinimumTraineddataBytes);
    LocalHttpServer server([&](const std::string& path) -> std::string {
        if (path == "/files/nld.traineddata")
            return "HTTP/1.1 302 Found\r\nLocation: /mirror/nld.traineddata\r\nContent-Length: 0\r\n\r\n";
        if (path == "/mirror/nld.traineddata") return "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + body;
        if (path == "/files/swe.traineddata") return "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + body;
        return "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n";
    });
    auto service = make_service(server.base_url());
    std::vector<uint64_t> totals;
    auto st = rt_.block_on(service->download_language_silent("nld"));
    ASSERT_TRUE(st) << st.error().render();
    EXPECT_EQ(fs::file_size(tessdata_ / "nld.traineddata"), kMinimumTraineddataBytes);
    EXPECT_EQ(scalar("SELECT file_size FROM ocr_languages WHERE code = 'nld'"), int64_t(kMinimumTraineddataBytes));
    EXPECT_EQ(server.requests().size(), 2u);

    // Without a length from the server the caller's estimate is the total.
    auto with_estimate = download(service, ocr_language_service::language_info("swe", "", 4242),
                                  [&](uint64_t, uint64_t total) { totals.push_back(total); });
    ASSERT_TRUE(with_estimate) << with_estimate.error().render();
    ASSERT_FALSE(totals.empty());
    for (uint64_t t : totals) EXPECT_EQ(t, 4242u);
}

TEST_F(OcrLanguageServiceTest, ExistingFilesMakeNoRequest) {
    LocalHttpServer server([&](const std::string&) { return ok_reply(body_of(1000)); });
    auto service = make_service(server.base_url());
    fs::create_directories(tessdata_);

    // A file the setup wizard wrote, without its row: the row is recorded with the real size.
    test::write_file(tessdata_ / "por.traineddata", body_of(777));
    EXPECT_FALSE(rt_.block_on(service->is_language_installed("por")));
    ASSERT_TRUE(download(service, ocr_language_service::language_info("por", "", 4000000)));
    EXPECT_EQ(scalar("SELECT file_size FROM ocr_languages WHERE code = 'por'"), 777);
    EXPECT_TRUE(rt_.block_on(service->is_language_installed("por")));

    // With its row as well: skipped with the warning.
    log::Capture logs;
    ASSERT_TRUE(download(service, ocr_language_service::language_info("por", "", 0)));
    EXPECT_EQ(logs.count(log::Level::warn, "Language Portuguese already installed, skipping"), 1u);
    EXPECT_EQ(test::read_file(tessdata_ / "por.traineddata"), body_of(777));
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(OcrLanguageServiceTest, OneTransferPerLanguageAtATime) {
    const std::string body = body_of(150000);
    std::atomic<int> served{0};
    LocalHttpServer server([&](const std::string&) {
        ++served;
        return ok_reply(body);
    });
    auto service = make_service(server.base_url());
    std::vector<Status> results(4);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < results.size(); ++i)
        threads.emplace_back([&, i] {
            results[i] = service->download_language_blocking(ocr_language_service::language_info("eng", "", 0), nullptr);
        });
    for (auto& t : threads) t.join();
    for (const auto& r : results) EXPECT_TRUE(r) << r.error().render();
    EXPECT_EQ(served.load(), 1);
    EXPECT_EQ(rows("eng"), 1);
    EXPECT_EQ(test::read_file(tessdata_ / "eng.traineddata"), body);
}

TEST_F(OcrLanguageServiceTest, RemovalDeletesFileAndRow) {
    LocalHttpServer server([&](const std::string&) { return ok_reply(body_of(5000)); });
    auto service = make_service(server.base_url());
    ASSERT_TRUE(download(service, ocr_language_service::language_info("eng", "", 0)));
    ASSERT_EQ(rows("eng"), 1);

    ASSERT_TRUE(rt_.block_on(service->remove_language("eng")));
    EXPECT_FALSE(fs::exists(tessdata_ / "eng.traineddata"));
    EXPECT_EQ(rows("eng"), 0);

    // A row without its file: success, and the row stays.
    exec("INSERT INTO ocr_languages (code, name, file_name, file_size, installed_at) VALUES "
         "('deu', 'German', 'deu.traineddata', 1, 1)");
    log::Capture logs;
    ASSERT_TRUE(rt_.block_on(service->remove_language("deu")));
    EXPECT_EQ(logs.count(log::Level::warn, "Language deu not found on disk"), 1u);
    EXPECT_EQ(rows("deu"), 1);

    auto bad = rt_.block_on(service->remove_language("../moxu"));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(), "Invalid language code: ../moxu");
}

TEST_F(OcrLanguageServiceTest, BadCodesNeverBecomePathsOrRequests) {
    LocalHttpServer server([&](const std::string&) { return ok_reply(body_of(1000)); });
    auto service = make_service(server.base_url());
    for (const char* code : {"../../evil", "ENG", "eng/x", ""}) {
        auto st = download(service, ocr_language_service::language_info(code, "", 0));
        ASSERT_FALSE(st) << code;
        EXPECT_EQ(st.error().message(), std::string("Invalid language code: ") + code);
        EXPECT_FALSE(rt_.block_on(service->is_language_installed(code)));
    }
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(OcrLanguageServiceTest, InstalledCheckAndListingFollowFilesAndRows) {
    auto with_repo = make_service("http://127.0.0.1:1/");
    auto without_repo = make_service("http://127.0.0.1:1/", false);
    // Missing folder: nothing listed, nothing installed.
    EXPECT_TRUE(rt_.block_on(with_repo->list_installed_languages()).empty());
    EXPECT_FALSE(rt_.block_on(without_repo->is_language_installed("eng")));

    fs::create_directories(tessdata_ / "x.traineddata");
    for (const char* name : {"eng.traineddata", "por.traineddata", "notes.txt", "fra.TRAINEDDATA",
                             "deu.traineddata.traineddata", ".traineddata", "chi_sim.traineddata", "bad code.traineddata"})
        test::write_file(tessdata_ / name, "x");
    EXPECT_EQ(rt_.block_on(with_repo->list_installed_languages()), (std::vector<std::string>{"chi_sim", "eng", "por"}));

    EXPECT_TRUE(rt_.block_on(without_repo->is_language_installed("eng")));
    EXPECT_FALSE(rt_.block_on(with_repo->is_language_installed("eng")));
    ASSERT_TRUE(repo_->mark_installed({"eng", "English", "eng.traineddata", "", 1}));
    EXPECT_TRUE(rt_.block_on(with_repo->is_language_installed("eng")));
    EXPECT_FALSE(rt_.block_on(with_repo->is_language_installed("spa")));
}

TEST(OcrLanguageCatalogue, NamesFileNamesAndBaseAddress) {
    const auto xyz = ocr_language_service::language_info("xyz", "", 0);
    EXPECT_EQ(xyz.name, "xyz");
    EXPECT_EQ(xyz.file_name, "xyz.traineddata");
    EXPECT_FALSE(xyz.installed);
    EXPECT_EQ(ocr_language_service::language_info("ENG", "", 0).name, "ENG");
    EXPECT_EQ(ocr_language_service::language_info("chi_sim", "u", 25000000).name, "Chinese Simplified");
    EXPECT_EQ(ocr_language_service::language_info("chi_sim", "u", 25000000).file_size, 25000000u);
    EXPECT_EQ(ocr_language_service::language_info("vie", "", 0).name, "Vietnamese");
    EXPECT_EQ(ocr_language_service::language_info("msa", "", 0).name, "Malay");

    test::TempHome home;
    home.env().unset(kTessdataBaseUrlVariable);
    auto service = OCRLanguageService::create();
    ASSERT_TRUE(service);
    EXPECT_EQ((*service)->base_url(), "https://github.com/tesseract-ocr/tessdata/raw/main/");
    EXPECT_EQ((*service)->tessdata_path(), home.data_home() / "moxu-notes-tray" / "tessdata");
    home.env().set(kTessdataBaseUrlVariable, "http://127.0.0.1:9/data");
    EXPECT_EQ((*OCRLanguageService::create())->base_url(), "http://127.0.0.1:9/data/");
}

TEST(HttpStatusText, StandardPhrases) {
    EXPECT_EQ(http_status_text(404), "404 Not Found");
    EXPECT_EQ(http_status_text(500), "500 Internal Server Error");
    EXPECT_EQ(http_status_text(299), "299");
}

}  // namespace
}  // namespace moxu
