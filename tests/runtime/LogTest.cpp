// The library's printed texts: byte-identical on their standard streams by default, whole and
// with their kind at an installed sink, gone when silenced, and safe to re-route while other
// threads print.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "api/OrvoAPI.h"
#include "core/EventDispatch.h"
#include "messages/DME_FTC.h"
#include "runtime/Log.h"
#include "runtime/Queue.h"
#include "support/RecordingApiEvent.h"

namespace {

// One text as the sink received it. Equality compares both kind and text, so whole vectors of
// records can be checked with a single EXPECT_EQ.
struct Record {
    orvo_log_kind_t kind;
    std::string text;
    bool operator==(const Record& other) const { return kind == other.kind && text == other.text; }
};

// Lets gtest print a Record in failure messages. The kind is shown as a word and the text goes
// through PrintToString, so newlines and other control characters stay visible.
std::ostream& operator<<(std::ostream& out, const Record& r) {
    return out << (r.kind == ORVO_LOG_ERROR ? "error " : "diagnostic ") << testing::PrintToString(r.text);
}

// What a piece of code wrote on standard output and standard error.
struct Printed {
    std::string out;
    std::string err;
};

// Both streams are captured before the code runs and read back after it returns, so every text the
// code prints lands in one of the two strings. Diagnostics and errors stay apart, which lets the
// test check which stream each kind goes to.
Printed printedBy(const std::function<void()>& code) {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    code();
    Printed printed;
    printed.out = testing::internal::GetCapturedStdout();
    printed.err = testing::internal::GetCapturedStderr();
    return printed;
}

// Makes callOrvoHandler meet an exception, so the "failing event handler" site prints its error
// text ("Event handler error: boom").
class ThrowingHandler : public RecordingApiEvent {
public:
    void dinAccepted(unsigned long long) override { throw std::runtime_error("boom"); }
};

class LogRouting : public testing::Test {
protected:
    // Puts back the default routing (an empty sink) after each test. Otherwise a sink that
    // captures this fixture, or a test's locals, would still be installed once they are gone.
    void TearDown() override { setOrvoLogSink(orvo_log_sink_t()); }

    // Installs a sink that keeps what it receives in records_.
    void record() {
        // The lambda captures this and appends under lock_, so records() can take a snapshot while
        // texts arrive. The text is copied into a std::string as it comes in.
        setOrvoLogSink([this](orvo_log_kind_t kind, const char* text) {
            std::lock_guard<std::mutex> guard(lock_);
            records_.push_back(Record{kind, text});
        });
    }

    // Returns a copy made under the lock, so a comparison never sees a vector that is still
    // growing.
    std::vector<Record> records() {
        std::lock_guard<std::mutex> guard(lock_);
        return records_;
    }

    std::mutex lock_;
    std::vector<Record> records_;
};

// Library print sites, each with the texts it prints.
struct Site {
    const char* name;
    std::function<void()> run;
    std::vector<Record> texts;
};

// Each site lists its texts in print order with their kinds. The test later splits them by kind:
// diagnostics are expected on standard output, errors on standard error.
std::vector<Site> sites() {
    return {
        {"facade features",
         [] {
             OrvoAPI api;
             api.addNodeFeatures(static_cast<feature_t>(2));
         },
         {{ORVO_LOG_DIAGNOSTIC, "Enabling feature 2\n"}, {ORVO_LOG_DIAGNOSTIC, "Current features bitmask: 5\n"}}},
        {"failing event handler",
         [] {
             ThrowingHandler handler;
             callOrvoHandler(&handler, EVENT_DIN_ACCEPTED, 7, 0, 0);
         },
         {{ORVO_LOG_ERROR, "Event handler error: boom\n"}}},
        {"empty queue",
         [] {
             // Popping an empty Queue must print one error and return normally; a throw would fail
             // the test.
             Queue<int> empty;
             empty.pop();
         },
         {{ORVO_LOG_ERROR, "Errore: la coda e' vuota. Impossibile rimuovere.\n"}}},
        {"header dump, one text per line",
         [] {
             // A 42-byte header with three marked bytes. Byte 0 shows up as the first byte of
             // "Origin DIN" (02), byte 40 as "TTL" (05) and byte 41 as "Request ID" (EF). Each
             // field is a separate text, so the sink gets seven records rather than one.
             unsigned char body[42] = {};
             body[0] = 0x02;
             body[40] = 0x05;
             body[41] = 0xEF;
             DME_FTC received;
             received.decodeHeader(body);
         },
         {{ORVO_LOG_DIAGNOSTIC, "Origin DIN: 02 00 00 00 00 00 00 00\n"},
          {ORVO_LOG_DIAGNOSTIC, "Dest DIN: 00 00 00 00 00 00 00 00\n"},
          {ORVO_LOG_DIAGNOSTIC, "Timestamp: 00 00 00 00 00 00 00 00\n"},
          {ORVO_LOG_DIAGNOSTIC, "Requester: 00 00 00 00 00 00 00 00\n"},
          {ORVO_LOG_DIAGNOSTIC, "SID: 00 00 00 00 00 00 00 00\n"},
          {ORVO_LOG_DIAGNOSTIC, "TTL: 05\n"},
          {ORVO_LOG_DIAGNOSTIC, "Request ID: EF\n"}}},
    };
}

// Concatenates the texts of one kind in order, which is what that kind's stream should hold. For
// example, the header dump gives seven lines for ORVO_LOG_DIAGNOSTIC and "" for ORVO_LOG_ERROR.
std::string joined(const std::vector<Record>& texts, orvo_log_kind_t kind) {
    std::string all;
    for (const Record& r : texts) {
        all += r.kind == kind ? r.text : "";
    }
    return all;
}

TEST_F(LogRouting, LibrarySitesPrintOnTheirStreamsGoWholeToASinkAndNowhereWhenSilenced) {
    for (const Site& site : sites()) {
        SCOPED_TRACE(site.name);
        // Restores the default routing on every pass, because the previous site ended silenced.
        setOrvoLogSink(orvo_log_sink_t());
        Printed byDefault = printedBy(site.run);
        EXPECT_EQ(byDefault.out, joined(site.texts, ORVO_LOG_DIAGNOSTIC));
        EXPECT_EQ(byDefault.err, joined(site.texts, ORVO_LOG_ERROR));

        // No sink that writes records_ is installed at this point, so clearing it needs no lock.
        records_.clear();
        record();
        Printed withSink = printedBy(site.run);
        // With a sink installed, every text goes to the sink and none reaches either stream.
        EXPECT_EQ(withSink.out + withSink.err, "");
        EXPECT_EQ(records(), site.texts);

        // Silencing differs from installing an empty sink: the empty sink brings back the standard
        // streams, while silencing drops the texts.
        silenceOrvoLog();
        Printed silenced = printedBy(site.run);
        EXPECT_EQ(silenced.out + silenced.err, "");
    }
}

TEST_F(LogRouting, FormatsLongTextsWholeAndTheDefaultWriterKeepsTheStreams) {
    // 700 characters, so the check shows that a long formatted text arrives whole, both on the
    // stream and at the sink, rather than cut short.
    std::string address(700, 'a');
    std::string expected = "Channel index 3: mapped 1, link 2, address URI " + address + "\n";
    Printed printed = printedBy([&] {
        logDiagnostic("Channel index %u: mapped %d, link %d, address URI %s\n", 3u, 1, 2, address.c_str());
        logError("connect: %s\n", "Connection refused");
        // The default writer picks the stream by kind, as the default routing does: "out\n" goes
        // to standard output and "err\n" to standard error.
        writeOrvoLogDefault(ORVO_LOG_DIAGNOSTIC, "out\n");
        writeOrvoLogDefault(ORVO_LOG_ERROR, "err\n");
    });
    EXPECT_EQ(printed.out, expected + "out\n");
    EXPECT_EQ(printed.err, "connect: Connection refused\nerr\n");

    record();
    logDiagnostic("Channel index %u: mapped %d, link %d, address URI %s\n", 3u, 1, 2, address.c_str());
    EXPECT_EQ(records(), (std::vector<Record>{{ORVO_LOG_DIAGNOSTIC, expected}}));
}

// A sink that throws does not unwind into the printing code, and one that prints itself does
// not call itself again: its own text goes to the standard streams.
TEST_F(LogRouting, AFailingOrPrintingSinkStaysContained) {
    // The throwing sink is called once (calls becomes 1), and logDiagnostic still returns
    // normally.
    int calls = 0;
    setOrvoLogSink([&calls](orvo_log_kind_t, const char*) {
        ++calls;
        throw std::runtime_error("sink broke");
    });
    EXPECT_NO_THROW(logDiagnostic("Driver counter: %u\n", 1u));
    EXPECT_EQ(calls, 1);

    // Only diagnostics make the sink print an error. That error reaches standard error ("sink saw
    // " followed by the original text) instead of entering the sink again, so calls grows by
    // exactly one to 2.
    setOrvoLogSink([&calls](orvo_log_kind_t kind, const char* text) {
        ++calls;
        if (kind == ORVO_LOG_DIAGNOSTIC) {
            logError("sink saw %s", text);
        }
    });
    Printed printed = printedBy([] { logDiagnostic("Driver counter: %u\n", 2u); });
    EXPECT_EQ(calls, 2);
    // The outer diagnostic went to the sink, so nothing reaches standard output.
    EXPECT_EQ(printed.out, "");
    EXPECT_EQ(printed.err, "sink saw Driver counter: 2\n");
}

// Threads print while the sink is replaced over and over. Each sink owns state that goes with
// it, which the sanitizer build would catch being used after it went; no text is lost or
// split.
TEST_F(LogRouting, ReplacingTheSinkWhileThreadsPrintIsSafe) {
    constexpr int kThreads = 4;
    constexpr int kLines = 2000;
    std::atomic<int> received{0};
    std::atomic<int> malformed{0};
    // Each sink copies a shared_ptr to a string, and that string lives only as long as copies of
    // this sink do. Reading it on every call touches state that a sink freed while still in use
    // would have lost.
    auto makeSink = [&](int generation) {
        auto owned = std::make_shared<std::string>("sink " + std::to_string(generation));
        return [owned, &received, &malformed](orvo_log_kind_t kind, const char* text) {
            std::string line(text);
            // A whole line starts with the printed prefix and holds exactly one newline, at its
            // end.
            bool whole = line.rfind("Closed sub-channel ", 0) == 0 && line.back() == '\n' &&
                         line.find('\n') == line.size() - 1 && owned->rfind("sink ", 0) == 0;
            if (kind != ORVO_LOG_DIAGNOSTIC || !whole) {
                malformed.fetch_add(1);
            }
            received.fetch_add(1);
        };
    };
    setOrvoLogSink(makeSink(0));
    // Counts the printers still running. The main thread keeps replacing the sink until this
    // reaches 0.
    std::atomic<int> running{kThreads};
    std::vector<std::thread> printers;
    for (int t = 0; t < kThreads; ++t) {
        printers.emplace_back([t, &running] {
            for (int i = 0; i < kLines; ++i) {
                logDiagnostic("Closed sub-channel %d: its peer took nothing for %lld ms\n", t,
                              static_cast<long long>(i));
            }
            running.fetch_sub(1);
        });
    }
    int generation = 1;
    while (running.load() > 0) {
        // Each replacement lets the previous sink, and its owned string, go once no copy uses it
        // any more.
        setOrvoLogSink(makeSink(generation++));
    }
    for (std::thread& printer : printers) {
        printer.join();
    }
    // Every line reached some sink exactly once: 4 threads × 2000 lines = 8000.
    EXPECT_EQ(received.load(), kThreads * kLines);
    EXPECT_EQ(malformed.load(), 0);
    // Shows that at least one replacement happened while the printers ran.
    EXPECT_GT(generation, 1);
}

}  // namespace

// A text printed while a lock is held reaches the sink only once the outermost deferral on
// that thread has ended, in the order printed; other threads print meanwhile as usual.
TEST_F(LogRouting, TextsPrintedUnderADeferralReachTheSinkWhenTheOutermostEnds) {
    // These are locals, not the fixture's members; TearDown removes this sink before they are
    // gone.
    std::mutex lock;
    std::vector<Record> records;
    setOrvoLogSink([&](orvo_log_kind_t kind, const char* text) {
        std::lock_guard<std::mutex> guard(lock);
        records.push_back({kind, text});
    });
    auto seen = [&] {
        std::lock_guard<std::mutex> guard(lock);
        return records;
    };
    {
        OrvoLogDeferral outer;
        logDiagnostic("first %d\n", 1);
        {
            // The inner deferral ends here, but the outer one is still open, so "second 2" is held
            // as well.
            OrvoLogDeferral inner;
            logError("second %d\n", 2);
        }
        EXPECT_TRUE(seen().empty());
        // Deferral is per thread: another thread's text reaches the sink at once.
        std::thread other([] { logDiagnostic("elsewhere\n"); });
        other.join();
        EXPECT_EQ(seen(), (std::vector<Record>{{ORVO_LOG_DIAGNOSTIC, "elsewhere\n"}}));
        // Still printed under the outer deferral, so it is held and queued behind the first two.
        logDiagnostic("third\n");
    }
    // "elsewhere" comes first because it was delivered immediately. The held texts follow in print
    // order, each keeping its kind.
    EXPECT_EQ(seen(), (std::vector<Record>{{ORVO_LOG_DIAGNOSTIC, "elsewhere\n"},
                                           {ORVO_LOG_DIAGNOSTIC, "first 1\n"},
                                           {ORVO_LOG_ERROR, "second 2\n"},
                                           {ORVO_LOG_DIAGNOSTIC, "third\n"}}));
}
