/*
 * Exercises the two channels between the tray and the rest of the program, and the command values
 * that travel on the first. Commands queue up in order and are taken one at a time without
 * waiting, while rebuild requests carry no data and collapse into one. A command may hold
 * clipboard text, so its log form and its move are checked for leaving none behind.
 */
#include "core/tray_command.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace moxu {
namespace {

using Kind = TrayCommand::Kind;

TEST(TrayCommand, LogFormNamesTheVariantAndNeverTheCopiedText) {
    EXPECT_EQ(describe_tray_command(TrayCommand(Kind::ScreenCaptureFullScreen)), "ScreenCaptureFullScreen");
    EXPECT_EQ(describe_tray_command(TrayCommand::open_capture("3f2a-11")), "OpenCapture(3f2a-11)");
    const std::string secret = "line one \"quoted\"\nline two";
    const TrayCommand copy = TrayCommand::copy_clipboard(secret);
    EXPECT_EQ(describe_tray_command(copy), "CopyClipboard");
    EXPECT_EQ(copy.payload(), secret);  // the text arrives exactly as sent
    EXPECT_EQ(tray_command_name(Kind::OpenAutomationEditor), "OpenAutomationEditor");
}

TEST(TrayCommand, CommandsArriveInSendOrderFromAnotherThreadAndAnEmptyChannelDoesNotWait) {
    auto [tx, rx] = make_tray_command_channel();
    // A take that waited on an empty channel would hang the test here.
    EXPECT_FALSE(take_tray_command(rx).has_value());
    std::thread tray([tx = std::move(tx)]() mutable {
        send_tray_command(tx, TrayCommand(Kind::Settings));
        send_tray_command(tx, TrayCommand::copy_clipboard("x"));
        send_tray_command(tx, TrayCommand(Kind::Quit));
    });
    tray.join();  // the tray thread and its sender are gone; what it sent stays
    std::vector<Kind> got;
    while (auto c = take_tray_command(rx)) got.push_back(c->kind());
    EXPECT_EQ(got, (std::vector<Kind>{Kind::Settings, Kind::CopyClipboard, Kind::Quit}));
    EXPECT_FALSE(take_tray_command(rx).has_value());
}

TEST(TrayCommand, RebuildRequestsMergeIntoOneAndAGoneTrayDropsThemSilently) {
    auto [tx, rx] = make_rebuild_channel();
    EXPECT_FALSE(take_all_rebuild_requests(rx));
    // Ten requests without a take in between count as one, so the first take answers true and the
    // next false.
    for (int i = 0; i < 10; ++i) request_rebuild(tx);
    EXPECT_TRUE(take_all_rebuild_requests(rx));
    EXPECT_FALSE(take_all_rebuild_requests(rx));
    { RebuildReceiver gone = std::move(rx); }
    request_rebuild(tx);  // no receiver: dropped, no failure
    SUCCEED();
}

TEST(TrayCommand, MovedCommandKeepsItsPayloadAndLeavesTheSourceEmpty) {
    // Text this short usually sits inside the string object itself, where a move need not clear
    // it.
    TrayCommand a = TrayCommand::copy_clipboard("short");
    TrayCommand b = std::move(a);
    EXPECT_EQ(b.payload(), "short");
    EXPECT_TRUE(a.payload().empty());  // NOLINT(bugprone-use-after-move): the wipe is the point
}

}  // namespace
}  // namespace moxu
