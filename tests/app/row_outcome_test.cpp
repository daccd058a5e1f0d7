// Row verdicts, failure reasons, task URLs and local paths: what a row's end
// is decided from, without a window.
#include "app/row_outcome.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(LocalPathFor, TakesTheRemotePathBelowTheBase) {
    const struct {
        const char* remote;
        const char* base;
        const char* local;
    } cases[] = {
        {"/pub/a/b.zip", "/pub", "/a/b.zip"},
        {"//x.zip", "/", "/x.zip"},
        {"//d/e/f", "/", "/d/e/f"},
        {"/pub/报告 2024.txt", "/pub", "/报告 2024.txt"},
        {"/pub", "/pub", ""},
        {"/p", "/pub", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(app::LocalPathFor(c.remote, c.base), c.local) << c.remote;
}

// Every way a download can end, and what its row then reads.
TEST(DownloadVerdict, DoneOnlyWhenTheFileHoldsEveryByteCounted) {
    enum Change {
        None,
        NotAddressable,
        NotStarted,
        NotStartedWhileStopping,
        StopSent,
        NotEnded,
        WorkerFailed,
        WorkerNotDone,
        NoCount,
        SameName
    };
    const auto end = [](Change change, std::int64_t count, std::int64_t localSize) {
        app::DownloadEnd e;
        e.count = count;
        e.localSize = localSize;
        e.addressable = change != NotAddressable;
        e.started = change != NotStarted && change != NotStartedWhileStopping;
        e.stopRequested = change == NotStartedWhileStopping;
        e.stopSent = change == StopSent;
        e.ended = change != NotEnded;
        e.workerFailed = change == WorkerFailed;
        e.workerDone = change != WorkerNotDone;
        e.sameName = change == SameName;
        if (change == NoCount) e.count = -1;
        return e;
    };
    const struct {
        app::DownloadEnd end;
        const char* status;
        const char* reason;
    } cases[] = {
        {end(None, 100, 100), "完成", ""},
        {end(None, 0, 0), "完成", ""},
        // Under the name the engine chose, the row's path holds another file.
        {end(SameName, 100, 7), "完成", ""},
        {end(None, 100, 99), "失败", "文件没有完整收到"},
        {end(None, 100, 101), "失败", "文件没有完整收到"},
        {end(None, 0, -1), "失败", "文件没有完整收到"},
        {end(NoCount, 0, 0), "失败", "文件没有完整收到"},
        {end(WorkerFailed, 100, 100), "失败", "文件没有完整收到"},
        {end(WorkerNotDone, 100, 100), "失败", "文件没有完整收到"},
        {end(NotEnded, 100, 100), "失败", "下载任务没有结束"},
        // Stopped part-way, the file is cut to what arrived and matches the count.
        {end(StopSent, 40, 40), "失败", "已停止"},
        {end(NotStarted, -1, -1), "失败", "下载任务未能启动"},
        {end(NotStartedWhileStopping, -1, -1), "失败", "已停止"},
        {end(NotAddressable, 100, 100), "失败", "远程路径过长或不能用作本地路径"},
    };
    for (const auto& c : cases) {
        const app::RowOutcome outcome = app::DownloadVerdict(c.end);
        EXPECT_EQ(outcome.status, c.status) << c.reason << " " << c.end.count << "/" << c.end.localSize;
        EXPECT_EQ(outcome.reason, c.reason) << c.end.count << "/" << c.end.localSize;
    }
    // The engine's reason, when its lines gave one, says more than the
    // general one; it never turns a whole file or a stop into another verdict.
    const std::string engine = "数据传送失败：550 Permission denied.";
    const struct {
        app::DownloadEnd end;
        const char* status;
        std::string reason;
    } withEngineReason[] = {
        {end(WorkerFailed, 0, 0), "失败", engine},
        {end(None, 100, 99), "失败", engine},
        {end(StopSent, 40, 40), "失败", "已停止"},
        {end(NotEnded, 100, 100), "失败", "下载任务没有结束"},
        // A failed attempt, then a retry that brought the whole file.
        {end(None, 100, 100), "完成", ""},
    };
    for (auto c : withEngineReason) {
        c.end.engineReason = engine;
        const app::RowOutcome outcome = app::DownloadVerdict(c.end);
        EXPECT_EQ(outcome.status, c.status) << c.reason;
        EXPECT_EQ(outcome.reason, c.reason);
    }
}

TEST(TaskUrl, CarriesThePortAndEscapesWhatTheEngineDecodes) {
    const struct {
        const char* host;
        int port;
        const char* path;
        const char* url;
    } cases[] = {
        {"127.0.0.1", 2121, "//a.zip", "ftp://127.0.0.1:2121//a.zip"},
        {"ftp.example", 21, "/pub/a b.txt", "ftp://ftp.example:21/pub/a b.txt"},
        {"host:990", 21, "/x", "ftp://host:990/x"},
        {"alice:wonder@127.0.0.1", 2121, "//a.zip", "ftp://alice:wonder@127.0.0.1:2121//a.zip"},
        {"alice:wonder@h:990", 2121, "/x", "ftp://alice:wonder@h:990/x"},
        {"bob@h", 2121, "/x", "ftp://bob@h:2121/x"},
        {"a:p@ss@h", 2121, "/x", "ftp://a:p@ss@h:2121/x"},
        {"h", 21, "/a+b.zip", "ftp://h:21/a%2Bb.zip"},
        {"h", 21, "/100%.txt", "ftp://h:21/100%25.txt"},
        {"h", 21, "/%41", "ftp://h:21/%2541"},
        {"h", 21, "/tab\there\x7f", "ftp://h:21/tab%09here%7F"},
        {"h", 21, "/报告.txt", "ftp://h:21/报告.txt"},
    };
    for (const auto& c : cases) EXPECT_EQ(app::TaskUrl(c.host, c.port, c.path), c.url) << c.path;
}

TEST(UploadVerdict, DoneOnlyWhenEveryByteIsAccountedFor) {
    const auto end = [](bool stopSent, bool ended, bool done, bool failed, std::int64_t count,
                        std::int64_t size, const char* reason) {
        app::UploadEnd e;
        e.stopSent = stopSent;
        e.ended = ended;
        e.workerDone = done;
        e.workerFailed = failed;
        e.count = count;
        e.localSize = size;
        e.engineReason = reason;
        return e;
    };
    const struct {
        app::UploadEnd end;
        const char* status;
        const char* reason;
    } cases[] = {
        {end(false, true, true, false, 100, 100, ""), "完成", ""},
        {end(false, true, true, false, 0, 0, ""), "完成", ""},
        {end(true, true, true, false, 100, 100, ""), "失败", "已停止"},
        {end(false, false, false, false, -1, 100, ""), "失败", "上传任务没有结束"},
        {end(false, true, false, true, 40, 100, "上传出现异常"), "失败", "上传出现异常"},
        {end(false, true, false, true, 40, 100, ""), "失败", "文件没有完整上传"},
        {end(false, true, true, true, 100, 100, "x"), "失败", "x"},
        {end(false, true, false, false, 100, 100, ""), "失败", "文件没有完整上传"},
        {end(false, true, true, false, 99, 100, ""), "失败", "已上传99字节，本地文件为100字节"},
        {end(false, true, true, false, 0, -1, ""), "失败", "已上传0字节，本地文件为-1字节"},
    };
    for (const auto& c : cases) {
        const app::RowOutcome outcome = app::UploadVerdict(c.end);
        EXPECT_EQ(outcome.status, c.status) << c.reason;
        EXPECT_EQ(outcome.reason, c.reason);
    }
    // A task that never ran fails whatever else the end holds.
    app::UploadEnd whole = end(false, true, true, false, 100, 100, "");
    whole.addressable = false;
    EXPECT_EQ(app::UploadVerdict(whole).reason, "远程路径过长");
    whole.addressable = true;
    whole.started = false;
    EXPECT_EQ(app::UploadVerdict(whole).reason, "上传任务未能启动");
    whole.stopRequested = true;
    EXPECT_EQ(app::UploadVerdict(whole).reason, "已停止");
    EXPECT_EQ(app::UploadVerdict(whole).status, "失败");
}

TEST(FailureReason, TakesTheLastErrorsWithTheRefusalBeforeThem) {
    struct Line {
        int kind;
        const char* text;
    };
    const struct {
        std::vector<Line> lines;
        const char* reason;
    } cases[] = {
        // STOR refused: the engine logs the command and the reply as replies.
        {{{2, "STOR //a.txt"}, {2, "553 Could not create file."}, {3, "不支持的响应"}, {1, "QUIT"}},
         "不支持的响应：553 Could not create file."},
        // A 550 for SIZE of a new file is no reason for a later failure.
        {{{1, "SIZE //a.txt"},
          {2, "550 Could not get file size."},
          {2, "STOR //a.txt"},
          {2, "150 Ok to send data."},
          {3, "服务器没有确认上传成功: 552 Disk full."}},
         "服务器没有确认上传成功: 552 Disk full."},
        {{{2, "552 Disk full."}, {3, "服务器没有确认上传成功: 552 Disk full."}},
         "服务器没有确认上传成功: 552 Disk full."},
        // One burst of errors reads as one reason.
        {{{0, "开始发送数据"}, {3, "上传出现异常"}, {3, "连接被重置"}}, "上传出现异常，连接被重置"},
        {{{3, "登录失败"}, {0, "等待5秒后重试"}, {3, "连接失败"}}, "连接失败"},
        // The restart probe's verdict is logged as an error but is none.
        {{{3, "站点支持断点续传"}, {1, "REST 0"}}, ""},
        {{{1, "MKD //x"}, {2, "550 Create directory operation failed."}}, ""},
        // An old Chinese server answers in GBK: shown as the characters it meant.
        {{{2, "553 \xCE\xDE\xB7\xA8\xB4\xB4\xBD\xA8"}, {3, "不支持的响应"}}, "不支持的响应：553 无法创建"},
        {{{3, "\xD6\xD0"}}, "中"},
    };
    for (const auto& c : cases) {
        app::FailureReason reason;
        for (const auto& l : c.lines) reason.Add(l.text, l.kind);
        EXPECT_EQ(reason.Text(), c.reason) << c.lines.back().text;
    }
    app::FailureReason refusal;
    refusal.Add("MKD //x", 1);
    refusal.Add("550 Create directory operation failed.", 2);
    EXPECT_EQ(refusal.Refusal(), "550 Create directory operation failed.");
    refusal.Add("CWD //x", 1);
    EXPECT_EQ(refusal.Refusal(), "");
    // A hostile server's endless error text stays bounded.
    app::FailureReason bounded;
    for (int i = 0; i < 1000; ++i) bounded.Add(std::string(300, 'e'), 3);
    EXPECT_LE(bounded.Text().size(), 410u);
}

}  // namespace
