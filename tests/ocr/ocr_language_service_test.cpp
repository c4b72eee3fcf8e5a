// The language data service against an HTTPS server on 127.0.0.1 serving Debian's own language
// data, with a real encrypted database for its rows.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "core/log.h"
#include "core/runtime.h"
#include "database/ocr_language_repo.h"
#include "database/repository_fixture.h"
#include "ocr/ocr_language_service.h"
#include "support/https_server/https_file_server.h"
#include "support/local_http_server.h"

namespace moxu {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::debian_traineddata;
using test::HttpsFileServer;
using test::HttpsReply;

class OcrLanguageServiceTest : public test::RepositoryTest {
protected:
    void SetUp() override {
        RepositoryTest::SetUp();
        repo_ = std::make_shared<database::OcrLanguageRepo>(connection_);
    }

    std::shared_ptr<OCRLanguageService> make_service(const std::string& base_url, bool with_repo = true,
                                                     HttpClientOptions http = {},
                                                     std::optional<uint64_t> max_bytes = std::nullopt) {
        OCRLanguageService::Options options;
        options.tessdata_path = tessdata_;
        options.base_url = base_url;
        options.http = std::move(http);
        options.max_download_bytes = max_bytes;
        auto service = OCRLanguageService::create(options);
        EXPECT_TRUE(service);
        if (with_repo) (*service)->set_repository(repo_);
        return *service;
    }
    std::shared_ptr<OCRLanguageService> make_service(const HttpsFileServer& server, bool with_repo = true) {
        return make_service(server.base_url(), with_repo, server.client_options());
    }

    Status download(const std::shared_ptr<OCRLanguageService>& service, OcrLanguage language,
                    OCRLanguageService::Progress progress = nullptr) {
        return rt_.block_on(service->download_language(std::move(language), std::move(progress)));
    }

    int64_t rows(const std::string& code) {
        return scalar("SELECT COUNT(*) FROM ocr_languages WHERE code = '" + code + "'");
    }
    // Every entry of the data folder, hidden ones too.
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
    const std::string& body = debian_traineddata("eng");
    HttpsFileServer server;
    server.serve_file("/files/eng.traineddata", body);
    auto service = make_service(server);
    std::vector<std::pair<uint64_t, uint64_t>> progress;
    // The window's estimate differs from what arrives; the row keeps what arrived.
    auto language = ocr_language_service::language_info("eng", "", 4945000);
    auto st = download(service, language, [&](uint64_t done, uint64_t total) { progress.emplace_back(done, total); });
    ASSERT_TRUE(st) << st.error().render();

    EXPECT_EQ(test::read_file(tessdata_ / "eng.traineddata"), body);
    EXPECT_TRUE(folder_has_only({"eng.traineddata"}));
    EXPECT_EQ(scalar("SELECT file_size FROM ocr_languages WHERE code = 'eng'"), int64_t(body.size()));
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM ocr_languages WHERE code = 'eng' AND name = 'English' AND "
                     "file_name = 'eng.traineddata' AND download_url = '" + server.base_url() + "eng.traineddata' AND "
                     "installed_at > 0"),
              1);
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.back(), (std::pair<uint64_t, uint64_t>{body.size(), body.size()}));
    for (size_t i = 1; i < progress.size(); ++i) EXPECT_GT(progress[i].first, progress[i - 1].first);

    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].headers.at("user-agent"), "moxu-notes-tray/2.0");
    EXPECT_TRUE(rt_.block_on(service->is_language_installed("eng")));
    EXPECT_EQ(rt_.block_on(service->list_installed_languages()), (std::vector<std::string>{"eng"}));
}

TEST_F(OcrLanguageServiceTest, FailedTransfersLeaveNoFileAndNoRow) {
    const std::string& eng = debian_traineddata("eng");
    HttpsFileServer server;
    server.set("/files/por.traineddata", HttpsReply{404, "not found", "text/plain"});
    server.set("/files/deu.traineddata", HttpsReply{503, "", ""});
    HttpsReply cut_short{200, eng.substr(0, 1000000), "application/octet-stream"};
    cut_short.declared_length = eng.size();
    server.set("/files/spa.traineddata", cut_short);
    HttpsReply small{200, eng.substr(0, 200000), "application/octet-stream"};
    small.without_length = true;
    server.set("/files/fra.traineddata", small);
    // A page in place of the data, as a captive portal or a wrong address gives it.
    server.serve_file("/files/ita.traineddata", "<html>" + std::string(600000, ' ') + "</html>");
    server.serve_file("/files/nld.traineddata", test::noise(700000));
    HttpsReply huge{200, test::noise(100000), "application/octet-stream"};
    huge.declared_length = 300ull << 20;
    server.set("/files/swe.traineddata", huge);
    auto service = make_service(server);
    struct Case {
        const char* code;
        std::string message;
    } cases[] = {
        {"por", "Download failed with status: 404 Not Found"},
        {"deu", "Download failed with status: 503 Service Unavailable"},
        {"spa", "Failed to read chunk"},
        // No length from the server and less than any real language file.
        {"fra", "Downloaded file is too small to be language data: 200000 bytes"},
        {"ita", "Tesseract cannot load the downloaded language data"},
        {"nld", "Tesseract cannot load the downloaded language data"},
        {"swe", "Download too large: 314572800 bytes, at most 80000000 expected"},
    };
    for (const auto& c : cases) {
        auto st = download(service, ocr_language_service::language_info(c.code, "", 0));
        ASSERT_FALSE(st) << c.code;
        EXPECT_EQ(st.error().message(), c.message) << c.code;
        EXPECT_EQ(rows(c.code), 0) << c.code;
        EXPECT_TRUE(folder_has_only({})) << c.code;
    }

    // Nothing listens here: the request itself cannot start.
    auto refused = download(service, ocr_language_service::language_info("ita", "https://127.0.0.1:1/ita.traineddata", 0));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "Failed to start download");
    EXPECT_TRUE(folder_has_only({}));
}

TEST_F(OcrLanguageServiceTest, ADownloadStopsAtItsLimitWithOrWithoutALength) {
    const std::string& eng = debian_traineddata("eng");
    HttpsFileServer server;
    server.serve_file("/files/eng.traineddata", eng);
    HttpsReply endless{200, eng, "application/octet-stream"};
    endless.without_length = true;
    server.set("/files/por.traineddata", endless);
    auto service = make_service(server.base_url(), true, server.client_options(), uint64_t(1000000));
    for (const char* code : {"eng", "por"}) {
        auto st = download(service, ocr_language_service::language_info(code, "", 0));
        ASSERT_FALSE(st) << code;
        EXPECT_NE(st.error().message().find("Download too large"), std::string::npos) << st.error().render();
        EXPECT_TRUE(folder_has_only({})) << code;
    }

    // The real limit: twice the larger of the catalogue's size and the caller's estimate.
    using ocr_language_service::download_limit;
    using ocr_language_service::language_info;
    EXPECT_EQ(download_limit(language_info("eng", "", 0)), 46000000u);
    EXPECT_EQ(download_limit(language_info("eng", "", 4945000)), 46000000u);
    EXPECT_EQ(download_limit(language_info("chi_sim", "", 25000000)), 86000000u);
    EXPECT_EQ(download_limit(language_info("xyz", "", 0)), 2 * kUnlistedTraineddataBytes);
    EXPECT_EQ(download_limit(language_info("xyz", "", 100000000)), 200000000u);
}

TEST_F(OcrLanguageServiceTest, RedirectsStayOnHttpsAndPlainAddressesAreRefused) {
    const std::string& eng = debian_traineddata("eng");
    test::LocalHttpServer plain([&](const std::string&) {
        return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(eng.size()) + "\r\n\r\n" + eng;
    });
    HttpsFileServer server;
    server.set("/files/nld.traineddata", HttpsReply{302, "", "", false, {"Location: /mirror/nld.traineddata"}});
    server.serve_file("/mirror/nld.traineddata", eng);
    server.set("/files/swe.traineddata",
               HttpsReply{302, "", "", false, {"Location: " + plain.url("/files/swe.traineddata")}});
    auto service = make_service(server);

    auto followed = rt_.block_on(service->download_language_silent("nld"));
    ASSERT_TRUE(followed) << followed.error().render();
    EXPECT_EQ(fs::file_size(tessdata_ / "nld.traineddata"), eng.size());

    auto downgraded = rt_.block_on(service->download_language_silent("swe"));
    ASSERT_FALSE(downgraded);
    EXPECT_EQ(downgraded.error().message(), "Failed to start download");
    auto plain_base = make_service(plain.base_url(), true, server.client_options());
    auto unsafe = rt_.block_on(plain_base->download_language_silent("swe"));
    ASSERT_FALSE(unsafe);
    EXPECT_EQ(unsafe.error().message(), "Failed to start download");
    EXPECT_TRUE(plain.requests().empty()) << "nothing is ever asked over plain http";
    EXPECT_FALSE(fs::exists(tessdata_ / "swe.traineddata"));
    EXPECT_EQ(rows("swe"), 0);
}

TEST_F(OcrLanguageServiceTest, ACancelledDownloadEndsAtOnceAndLeavesNothing) {
    HttpsReply trickle{200, debian_traineddata("eng"), "application/octet-stream"};
    trickle.trickle_bytes = 16384;
    trickle.trickle_pause = 100ms;
    HttpsFileServer server;
    server.set("/files/eng.traineddata", trickle);
    auto http = server.client_options();
    http.cancellation = std::make_shared<HttpCancellation>();
    auto service = make_service(server.base_url(), true, http);

    std::promise<void> receiving;
    std::once_flag once;
    auto done = std::async(std::launch::async, [&] {
        return service->download_language_blocking(ocr_language_service::language_info("eng", "", 0),
                                                   [&](uint64_t, uint64_t) { std::call_once(once, [&] { receiving.set_value(); }); });
    });
    ASSERT_EQ(receiving.get_future().wait_for(20s), std::future_status::ready);
    http.cancellation->cancel();
    ASSERT_EQ(done.wait_for(2s), std::future_status::ready) << "the transfer ends without waiting for the server";
    const Status st = done.get();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "Failed to read chunk");
    ASSERT_NE(st.error().cause(), nullptr);
    EXPECT_EQ(st.error().cause()->message(), kHttpCancelled);
    EXPECT_TRUE(folder_has_only({})) << "no part file and no side folder";
    EXPECT_EQ(rows("eng"), 0);

    // Once cancelled, nothing new starts.
    auto later = download(service, ocr_language_service::language_info("por", "", 0));
    ASSERT_FALSE(later);
    EXPECT_EQ(later.error().cause()->message(), kHttpCancelled);
}

TEST_F(OcrLanguageServiceTest, ExistingFilesMakeNoRequest) {
    HttpsFileServer server;
    auto service = make_service(server);
    fs::create_directories(tessdata_);

    // A file the setup wizard wrote, without its row: the row is recorded with the real size.
    test::write_file(tessdata_ / "por.traineddata", std::string(777, 'a'));
    EXPECT_FALSE(rt_.block_on(service->is_language_installed("por")));
    ASSERT_TRUE(download(service, ocr_language_service::language_info("por", "", 4000000)));
    EXPECT_EQ(scalar("SELECT file_size FROM ocr_languages WHERE code = 'por'"), 777);
    EXPECT_TRUE(rt_.block_on(service->is_language_installed("por")));

    // With its row as well: skipped with the warning.
    log::Capture logs;
    ASSERT_TRUE(download(service, ocr_language_service::language_info("por", "", 0)));
    EXPECT_EQ(logs.count(log::Level::warn, "Language Portuguese already installed, skipping"), 1u);
    EXPECT_EQ(test::read_file(tessdata_ / "por.traineddata"), std::string(777, 'a'));
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(OcrLanguageServiceTest, OneTransferPerLanguageAtATime) {
    const std::string& body = debian_traineddata("eng");
    HttpsFileServer server;
    server.serve_file("/files/eng.traineddata", body);
    auto service = make_service(server);
    std::vector<Status> results(4);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < results.size(); ++i)
        threads.emplace_back([&, i] {
            results[i] = service->download_language_blocking(ocr_language_service::language_info("eng", "", 0), nullptr);
        });
    for (auto& t : threads) t.join();
    for (const auto& r : results) EXPECT_TRUE(r) << r.error().render();
    EXPECT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(rows("eng"), 1);
    EXPECT_EQ(test::read_file(tessdata_ / "eng.traineddata"), body);
}

TEST_F(OcrLanguageServiceTest, RemovalDeletesFileAndRow) {
    HttpsFileServer server;
    server.serve_file("/files/eng.traineddata", debian_traineddata("eng"));
    auto service = make_service(server);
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
    HttpsFileServer server;
    auto service = make_service(server);
    for (const char* code : {"../../evil", "ENG", "eng/x", ""}) {
        auto st = download(service, ocr_language_service::language_info(code, "", 0));
        ASSERT_FALSE(st) << code;
        EXPECT_EQ(st.error().message(), std::string("Invalid language code: ") + code);
        EXPECT_FALSE(rt_.block_on(service->is_language_installed(code)));
    }
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(OcrLanguageServiceTest, InstalledCheckAndListingFollowFilesAndRows) {
    auto with_repo = make_service("https://127.0.0.1:1/");
    auto without_repo = make_service("https://127.0.0.1:1/", false);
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
