// The GTK shell in a real window under Xvfb. Each run is its own process (gtk_shell_probe),
// since GTK and WebKit start once per process and localStorage must outlive one.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>

namespace {

namespace fs = std::filesystem;

struct ProbeRun {
  int status = -1;
  std::map<std::string, std::string> said;
  std::string output;
};

ProbeRun probe(const std::string& mode, const fs::path& data_home, const std::string& extra = "") {
  std::string cmd = "XDG_DATA_HOME='" + data_home.string() + "' '" + MARLUNE_GTK_PROBE + "' " +
                    mode + (extra.empty() ? "" : " '" + extra + "'") + " 2>/dev/null";
  ProbeRun run;
  FILE* pipe = popen(cmd.c_str(), "r");
  if (!pipe) return run;
  char line[4096];
  while (std::fgets(line, sizeof line, pipe)) {
    std::string text(line);
    run.output += text;
    while (!text.empty() && text.back() == '\n') text.pop_back();
    auto eq = text.find('=');
    if (eq != std::string::npos) run.said[text.substr(0, eq)] = text.substr(eq + 1);
  }
  int status = pclose(pipe);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

class GtkShellTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display (the gui tests run under xvfb-run)";
    dir_ = fs::temp_directory_path() /
           ("marlune-gtk-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override {
    if (!dir_.empty()) fs::remove_all(dir_);
  }
  fs::path dir_;
};

TEST_F(GtkShellTest, EmbeddedPageCallsTheBridgeGetsAWorkerEventAndKeepsLocalStorage) {
  const char* artifacts = std::getenv("MARLUNE_TEST_ARTIFACTS");
  fs::path shot = fs::path(artifacts ? artifacts : dir_.c_str()) / "gtk-shell-window.png";
  fs::create_directories(shot.parent_path());
  fs::remove(shot);

  ProbeRun first = probe("page", dir_, shot.string());
  ASSERT_EQ(first.status, 0) << first.output;
  EXPECT_EQ(first.said["load_finished"], "marlune://localhost/index.html");
  EXPECT_EQ(first.said["report"], R"({"payload":{"n":42},"stored":null})");
  EXPECT_EQ(first.said["screenshot"], "saved");
  ASSERT_TRUE(fs::exists(shot));
  EXPECT_GT(fs::file_size(shot), 1000u);

  ProbeRun second = probe("page", dir_);
  ASSERT_EQ(second.status, 0) << second.output;
  EXPECT_EQ(second.said["report"], R"({"payload":{"n":42},"stored":"kept"})");
}

TEST_F(GtkShellTest, OtherOriginsCanNeitherBeOpenedNorCallTheBridge) {
  ProbeRun run = probe("foreign", dir_);
  ASSERT_EQ(run.status, 0) << run.output;
  EXPECT_EQ(run.said["uri_after_navigation"], "marlune://localhost/index.html");
  const std::string& title = run.said["foreign_title"];
  EXPECT_NE(title.find("refused:"), std::string::npos) << run.output;
  EXPECT_NE(title.find("forbidden not allowed by ACL"), std::string::npos) << run.output;
  EXPECT_EQ(run.said["forbidden_calls"], "0");
}

TEST_F(GtkShellTest, ACloseRequestIsKeptFromClosingOnlyOnceThePageHasLoaded) {
  // Before the page loaded nobody can answer the close flow: the program ends.
  ProbeRun early = probe("close-early", dir_);
  EXPECT_EQ(early.status, 0) << early.output;
  EXPECT_EQ(early.said["close_requested"], "prevented");
  EXPECT_EQ(early.said.count("report"), 0u);
  // Afterwards the hook's prevention holds and the window stays.
  ProbeRun late = probe("close-late", dir_);
  EXPECT_EQ(late.status, 5) << late.output;
  EXPECT_EQ(late.said["close_requested"], "prevented");
  EXPECT_EQ(late.said["still_open"], "true");
}

// A flood goes to the page in a few scripts, each a batch of the events queued, in order and
// each payload whole, rather than one script per event; answers and payloads beyond ASCII
// arrive as they were sent.
TEST_F(GtkShellTest, AFloodOfWorkerEventsReachesThePageInOrderInAFewScripts) {
  ProbeRun run = probe("flood", dir_);
  ASSERT_EQ(run.status, 0) << run.output;
  EXPECT_EQ(run.said["flood_seen"], "3000");
  EXPECT_EQ(run.said["flood_wrong"], "-1") << "the first event that differs from what was sent";
  EXPECT_EQ(run.said["flood_answer"], "whole");
  // 3,000 events of about 200 bytes: more than one script's worth, far fewer scripts than
  // events (the one worker event of the page comes on top).
  const int scripts = std::stoi(run.said["flood_scripts"]);
  EXPECT_GE(scripts, 3);
  EXPECT_LE(scripts, 10);
}

// Events that come one by one while the window is idle go out a few scripts a frame, not one
// script for the few events each turn of the main loop finds.
TEST_F(GtkShellTest, AStreamOfWorkerEventsGoesOutInAFewScriptsAFrame) {
  ProbeRun run = probe("trickle", dir_);
  ASSERT_EQ(run.status, 0) << run.output;
  EXPECT_EQ(run.said["trickle_seen"], "2000");
  EXPECT_EQ(run.said["trickle_wrong"], "-1") << "the first event out of order";
  // At most one script each 10 ms while they came, one for the rest, and the page's own worker
  // event before them.
  const long ms = std::stol(run.said["trickle_ms"]);
  EXPECT_LE(std::stol(run.said["trickle_scripts"]), ms / 10 + 4) << "over " << ms << " ms";
}

// A large answer equal to the one the page holds is the value it holds, not read again; any
// other answer arrives whole, also after a small one and when two are asked at once.
TEST_F(GtkShellTest, ALargeAnswerEqualToTheOneThePageHoldsIsThatValue) {
  ProbeRun run = probe("held", dir_);
  ASSERT_EQ(run.status, 0) << run.output;
  EXPECT_EQ(run.said["held_wrong"], "") << "the answers that differ from what was sent";
  // Each answer against the one before: equal (1), changed (0), small (0), large again after a
  // small one (0), equal (1), and the two asked at once (1, 1).
  EXPECT_EQ(run.said["held_same"], "1000111");
}

// A reply reaches the page after the events emitted before its value was taken and before those
// emitted after, even when both were queued by the time the reply reached the main thread.
TEST_F(GtkShellTest, AReplyReachesThePageBetweenTheEventsEmittedBeforeAndAfterItsValue) {
  ProbeRun run = probe("order", dir_);
  ASSERT_EQ(run.status, 0) << run.output;
  EXPECT_EQ(run.said["order_seen"], "1,reply,2");
}

// The indicator reports no primary click; the window comes back through the menu it opens.
TEST_F(GtkShellTest, TheTrayMenuTheIndicatorOpensLeadsWithTheItemThatShowsTheWindow) {
  ProbeRun run = probe("tray", dir_);
  ASSERT_EQ(run.status, 0) << run.output;
  EXPECT_EQ(run.said["tray_menu"], "Open Marlune|Quit");
  EXPECT_EQ(run.said["clicked"], "first");
  EXPECT_EQ(run.said["menu_event"], "tray-open");
}

}  // namespace
