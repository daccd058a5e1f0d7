// Connect, log-in and replies against the scriptable fake server: the event
// sequences a user sees in the session log for each way a server can behave.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "downlib/ftp_engine.h"
#include "support/callback_recorder.h"
#include "support/fake_ftp_server.h"

namespace {

using downlib::DezAziveduza;
using testsupport::Action;
using testsupport::CallbackRecorder;
using testsupport::FakeFtpServer;
using Lines = std::vector<std::string>;
using namespace std::chrono_literals;

class ControlConnection : public ::testing::Test {
protected:
    bool Connect(const std::string& host = "127.0.0.1", int timeout = 2000,
                 const std::string& user = "tester", const std::string& password = "secret") {
        return client.Connect("ftp://" + host, user, password, server.port(), log.LogSink(), timeout);
    }
    std::string Connecting() const { return "0 正在连接 [127.0.0.1:" + std::to_string(server.port()) + "]"; }

    FakeFtpServer server;
    CallbackRecorder log;
    DezAziveduza client;
};

TEST_F(ControlConnection, LogsInWithUserAndPassword) {
    ASSERT_TRUE(Connect()) << log.text();
    EXPECT_EQ(log.lines(), (Lines{Connecting(), "0 连接成功, 等待欢迎消息", "2 220 FakeFtp ready",
                                  "1 USER tester", "2 331 Please specify the password.", "1 PASS ******",
                                  "2 230 Login successful.", "2 登录成功"}))
        << log.text();
    EXPECT_EQ(server.Commands(), (Lines{"USER tester", "PASS secret"}));
    EXPECT_TRUE(client.Disconnect());
    EXPECT_TRUE(server.WaitForCommand("QUIT", 2s));
    EXPECT_EQ(log.lines()[log.lines().size() - 2], "1 QUIT");
    EXPECT_FALSE(client.Disconnect());
}

TEST_F(ControlConnection, PasswordNeverReachesTheLog) {
    ASSERT_TRUE(Connect("127.0.0.1", 2000, "tester", "hunter2"));
    EXPECT_EQ(log.text().find("hunter2"), std::string::npos);
}

TEST_F(ControlConnection, MultiLineGreetingIsShownLineByLine) {
    server.SetGreeting("220-Welcome\r\n220-to the server\r\n220 Ready\r\n");
    ASSERT_TRUE(Connect());
    Lines replies = log.ofKinds("2");
    ASSERT_GE(replies.size(), 3u);
    EXPECT_EQ(Lines(replies.begin(), replies.begin() + 3),
              (Lines{"2 220-Welcome", "2 220-to the server", "2 220 Ready"}));
}

TEST_F(ControlConnection, BareLineFeedsEndLinesWithoutWaiting) {
    server.SetGreeting("220 lf only\n");
    server.Reply("USER", "331 pass\n");
    server.Reply("PASS", "230 in\n");
    // Were a bare LF not a line end, each line would end only by the idle
    // time-out, which logs "接收数据超时".
    ASSERT_TRUE(Connect("127.0.0.1", 60000)) << log.text();
    EXPECT_FALSE(log.contains("3 接收数据超时"));
}

TEST_F(ControlConnection, ServerClosingAtOnceGivesTheFourErrors) {
    server.GreetWith(Action::Close());
    EXPECT_FALSE(Connect());
    EXPECT_EQ(log.ofKinds("3"),
              (Lines{"3 有错误发生", "3 获得返回命令失败", "3 无法得到欢迎消息", "3 登录失败"}));
    EXPECT_FALSE(client.Disconnect());  // the failed connect left nothing behind
}

TEST_F(ControlConnection, GreetingOtherThan220IsNoGreeting) {
    server.SetGreeting("421 Too many users\r\n");
    EXPECT_FALSE(Connect());
    EXPECT_EQ(log.ofKinds("3"), (Lines{"3 无法得到欢迎消息", "3 登录失败"}));
}

// Reply codes run from 100. A final line with a lower code is a failed read,
// logged as one, not a reply of code 0 (0 means that no reply came) with its
// text left behind (found by fuzzing the reply reader).
TEST(ControlConnectionCodes, FinalLinesBelow100AreFailedReplies) {
    const Lines failed = {"3 获得返回命令失败", "3 无法得到欢迎消息", "3 登录失败"};
    const struct {
        const char* greeting;
        Lines errors;
    } cases[] = {
        {"000 zero\r\n", failed},
        {"220-hello\r\n000 zero\r\n", failed},
        {"099 low\r\n", failed},
        {"100 valid but not a greeting\r\n", {"3 无法得到欢迎消息", "3 登录失败"}},
    };
    for (const auto& c : cases) {
        FakeFtpServer server;
        server.SetGreeting(c.greeting);
        CallbackRecorder log;
        DezAziveduza client;
        EXPECT_FALSE(client.Connect("ftp://127.0.0.1", "u", "p", server.port(), log.LogSink(), 2000));
        EXPECT_EQ(log.ofKinds("3"), c.errors) << c.greeting << log.text();
    }
}

TEST_F(ControlConnection, User230SkipsThePassword) {
    server.Reply("USER", "230 Anonymous access granted\r\n");
    ASSERT_TRUE(Connect());
    EXPECT_EQ(server.Commands(), (Lines{"USER tester"}));
    EXPECT_FALSE(log.contains("1 PASS ******"));
    EXPECT_TRUE(log.contains("2 登录成功"));
}

TEST_F(ControlConnection, RejectedPasswords) {
    const struct {
        const char* reply;
        Lines tail;
    } cases[] = {
        {"530 Login incorrect.\r\n", {"1 PASS ******", "2 530 Login incorrect.", "3 出现错误", "3 登录失败"}},
        {"500 What?\r\n", {"1 PASS ******", "2 500 What?", "3 暂时不支持的回应", "3 登录失败"}},
    };
    for (const auto& c : cases) {
        // Each case scripts a server of its own.
        FakeFtpServer refusing;
        refusing.Reply("PASS", c.reply);
        CallbackRecorder events;
        DezAziveduza fresh;
        EXPECT_FALSE(fresh.Connect("ftp://127.0.0.1", "u", "p", refusing.port(), events.LogSink(), 2000));
        Lines lines = events.lines();
        ASSERT_GE(lines.size(), c.tail.size());
        EXPECT_EQ(Lines(lines.end() - c.tail.size(), lines.end()), c.tail) << events.text();
    }
}

TEST_F(ControlConnection, UserNotAnswered331FailsWithoutPassword) {
    server.Reply("USER", "530 Not allowed\r\n");
    EXPECT_FALSE(Connect());
    EXPECT_EQ(server.Commands(), (Lines{"USER tester"}));
    EXPECT_EQ(log.ofKinds("3"), (Lines{"3 登录失败"}));
}

TEST_F(ControlConnection, OverlongCredentialsFailWithoutSending) {
    EXPECT_FALSE(Connect("127.0.0.1", 2000, std::string(251, 'u')));
    EXPECT_TRUE(server.Commands().empty());
    EXPECT_EQ(log.ofKinds("3"), (Lines{"3 登录失败"}));
}

TEST_F(ControlConnection, LongFinalReplyLineArrivesWhole) {
    std::string text = "220 " + std::string(5994, 'x') + "\r\n";  // 6000 bytes
    server.SetGreeting(text);
    ASSERT_TRUE(Connect()) << log.text().substr(0, 200);
    std::string shown;
    for (const std::string& line : log.ofKinds("2"))
        if (line.find("xxx") != std::string::npos) shown += line.substr(2);
    EXPECT_EQ(shown, text.substr(0, 5998));
}

TEST_F(ControlConnection, RepliesArrivingTogetherAreTakenInTurn) {
    // Both replies come in one segment: the second waits for the next command
    // rather than being lost with the rest of the read.
    server.ReplyNext("PWD", {"257 \"/first\"\r\n257 \"/second\"\r\n"});
    ASSERT_TRUE(Connect()) << log.text();
    EXPECT_EQ(client.GetCurrentDir(), "/first");
    EXPECT_EQ(client.GetCurrentDir(), "/second");
    EXPECT_EQ(client.GetCurrentDir(), "/");  // the second PWD's own answer, still in order
    EXPECT_EQ(log.ofKinds("2").size(), 7u) << log.text();
}

TEST_F(ControlConnection, EndlessReplyLinesAreCut) {
    server.GreetWith(Action::Endless("220-more and more\r\n"));
    EXPECT_FALSE(Connect("127.0.0.1", 5000));
    EXPECT_TRUE(log.contains("3 获得返回命令失败"));
    EXPECT_TRUE(log.contains("3 登录失败"));
    EXPECT_LT(log.lines().size(), 20000u);
}

TEST_F(ControlConnection, SilentServerTimesOut) {
    server.GreetWith(Action::Silence());
    EXPECT_FALSE(Connect("127.0.0.1", 300));
    EXPECT_EQ(log.ofKinds("3"),
              (Lines{"3 接收数据超时", "3 获得返回命令失败", "3 无法得到欢迎消息", "3 登录失败"}));
}

// The reply time-out bounds a whole reply: a server that sends a byte now
// and then, never finishing, cannot hold a command (or the greeting) longer.
TEST_F(ControlConnection, ATrickleNeverExtendsTheReplyTimeOut) {
    const struct {
        const char* what;
        bool greeting;
    } cases[] = {{"greeting", true}, {"reply to PWD", false}};
    for (const auto& c : cases) {
        FakeFtpServer slow;
        // Every byte comes well inside the time-out; the reply never ends.
        const Action trickle = Action::Trickle("220-still coming\r\n", 50);
        if (c.greeting)
            slow.GreetWith(trickle);
        else
            slow.On("PWD", trickle);
        CallbackRecorder slowLog;
        DezAziveduza slowClient;
        auto run = std::async(std::launch::async, [&] {
            if (!slowClient.Connect("ftp://127.0.0.1", "u", "p", slow.port(), slowLog.LogSink(), 500))
                return std::string("<no connection>");
            return slowClient.GetCurrentDir();
        });
        // Far beyond the 500 ms time-out; only a per-byte time-out gets here.
        const bool ended = run.wait_for(30s) == std::future_status::ready;
        slow.Stop();  // ends the trickle, so a hanging call returns
        EXPECT_TRUE(ended) << c.what;
        const std::string result = run.get();
        EXPECT_EQ(result, c.greeting ? "<no connection>" : "") << c.what;
        EXPECT_TRUE(slowLog.contains("3 接收数据超时")) << c.what << "\n" << slowLog.text().substr(0, 600);
        EXPECT_TRUE(slowLog.contains("3 获得返回命令失败")) << c.what;
    }
}

// Replies that cannot be replies end at once rather than after the time-out;
// the connection stays in step when the malformed reply was read whole.
TEST_F(ControlConnection, MalformedReplyCodesEndTheReplyAtOnce) {
    for (const char* raw : {"257\r\n", "2570 four digits\r\n", "257x\r\n", "257\n"}) {
        FakeFtpServer odd;
        odd.ReplyNext("PWD", {raw});
        CallbackRecorder oddLog;
        DezAziveduza oddClient;
        // A reply time-out far longer than the wait below: only an immediate end passes.
        ASSERT_TRUE(oddClient.Connect("ftp://127.0.0.1", "u", "p", odd.port(), oddLog.LogSink(), 600000));
        auto first = std::async(std::launch::async, [&] { return oddClient.GetCurrentDir(); });
        const bool ended = first.wait_for(30s) == std::future_status::ready;
        if (!ended) odd.Stop();
        ASSERT_TRUE(ended) << raw;
        EXPECT_EQ(first.get(), "") << raw;
        EXPECT_TRUE(oddLog.contains("3 服务器回应格式错误")) << raw << oddLog.text();
        EXPECT_FALSE(oddLog.contains("3 接收数据超时")) << raw;
        EXPECT_EQ(oddClient.GetCurrentDir(), "/") << raw << oddLog.text();
    }
}

TEST_F(ControlConnection, AGreetingOf120ThenA220IsAWelcome) {
    server.SetGreeting("120 Ready in 1 minute\r\n220 Ready now\r\n");
    ASSERT_TRUE(Connect()) << log.text();
    EXPECT_TRUE(log.contains("2 120 Ready in 1 minute"));
    EXPECT_TRUE(log.contains("2 220 Ready now"));
    EXPECT_EQ(client.GetCurrentDir(), "/");
    // A 120 alone is no welcome.
    FakeFtpServer waiting;
    waiting.GreetWith(Action::Reply("120 Ready in 5 minutes\r\n"));
    CallbackRecorder waitingLog;
    DezAziveduza waitingClient;
    EXPECT_FALSE(
        waitingClient.Connect("ftp://127.0.0.1", "u", "p", waiting.port(), waitingLog.LogSink(), 300));
    EXPECT_TRUE(waitingLog.contains("3 无法得到欢迎消息"));
}

TEST_F(ControlConnection, ALineCutShortByTheTimeOutIsNoReply) {
    // The start of a 220, then silence: taking "220 hel" as the greeting would
    // leave the rest to answer the USER command.
    server.GreetWith(Action::Reply("220 hel"));
    EXPECT_FALSE(Connect("127.0.0.1", 300));
    EXPECT_TRUE(log.contains("3 无法得到欢迎消息")) << log.text();
    EXPECT_TRUE(server.Commands().empty());
}

TEST_F(ControlConnection, DottedHostsAreNotResolvedNamesAre) {
    ASSERT_TRUE(Connect("127.0.0.1"));
    EXPECT_EQ(log.lines().front(), Connecting());
    client.Disconnect();
    log.clear();
    ASSERT_TRUE(Connect("localhost"));
    EXPECT_EQ(log.lines()[0], "0 正在解析域名 [localhost]");
    EXPECT_EQ(log.lines()[1], Connecting());
}

TEST_F(ControlConnection, UnknownHostFailsToResolve) {
    EXPECT_FALSE(Connect("no-such-host.invalid"));
    EXPECT_EQ(log.lines(),
              (Lines{"0 正在解析域名 [no-such-host.invalid]", "3 解析域名 [no-such-host.invalid]出错"}));
}

TEST_F(ControlConnection, RefusedPortNamesTheAddressAndTheError) {
    int port = server.port();
    server.Stop();
    CallbackRecorder refusedLog;
    DezAziveduza refused;
    EXPECT_FALSE(refused.Connect("ftp://localhost", "u", "p", port, refusedLog.LogSink(), 2000));
    EXPECT_EQ(refusedLog.ofKinds("3"), (Lines{"3 连接 [127.0.0.1:" + std::to_string(port) + "]失败",
                                              "3 由于目标计算机积极拒绝，无法连接。"}));
}

TEST_F(ControlConnection, ConnectWhileConnectedOrWithoutHostDoesNothing) {
    ASSERT_TRUE(Connect());
    std::size_t before = log.lines().size();
    EXPECT_FALSE(Connect());
    EXPECT_EQ(log.lines().size(), before);
    client.Disconnect();
    log.clear();
    EXPECT_FALSE(client.Connect("ftp://", "u", "p", server.port(), log.LogSink(), 2000));
    EXPECT_TRUE(log.lines().empty());
}

TEST_F(ControlConnection, CredentialsInTheHostTextWin) {
    ASSERT_TRUE(client.Connect("ftp://alice:wonder@127.0.0.1:21", "ignored", "ignored", server.port(),
                               log.LogSink(), 2000))
        << log.text();
    EXPECT_EQ(server.Commands(), (Lines{"USER alice", "PASS wonder"}));
}

TEST_F(ControlConnection, CommandsWithLineBreaksAreNeverSent) {
    ASSERT_TRUE(Connect());
    std::size_t before = server.Commands().size();
    EXPECT_FALSE(client.ChangeDir("a\r\nDELE important"));
    EXPECT_FALSE(client.MakeDir(std::string("x\0y", 3)));
    EXPECT_FALSE(client.DeleteEntry("b\nc"));
    EXPECT_EQ(server.Commands().size(), before);
    EXPECT_TRUE(log.contains("3 命令中含有回车、换行或空字符, 已拒绝发送"));
}

TEST_F(ControlConnection, DroppedServerMakesLaterCommandsFailQuickly) {
    server.CloseOn("PWD");
    ASSERT_TRUE(Connect());
    EXPECT_EQ(client.GetCurrentDir(), "");
    EXPECT_FALSE(client.ChangeDir("x"));
    // A listing that cannot even start is a failed listing, not an empty folder.
    EXPECT_EQ(client.ListDir(std::nullopt, nullptr, nullptr, nullptr, nullptr), -1);
    EXPECT_TRUE(client.Disconnect());
}

TEST_F(ControlConnection, NotConnectedCommandsTouchNothing) {
    std::vector<std::string> names{"keep"};
    EXPECT_EQ(client.GetCurrentDir(), "");
    EXPECT_FALSE(client.ChangeDir("/"));
    EXPECT_EQ(client.ListDir(std::nullopt, &names, nullptr, nullptr, nullptr), -1);
    EXPECT_EQ(names, Lines{"keep"});
    EXPECT_FALSE(client.RenameEntry("a", "b"));
    EXPECT_FALSE(client.DeleteEntry("a"));
    EXPECT_FALSE(client.MakeDir("a"));
    EXPECT_FALSE(client.RemoveDir("a"));
    EXPECT_TRUE(log.lines().empty());
    EXPECT_EQ(server.ConnectionCount(), 0);
}

}  // namespace
