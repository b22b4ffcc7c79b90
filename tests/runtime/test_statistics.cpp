// System registry and statistics: module numbering and lifetime in the registry, fact
// declaration, and the counting rules of Monitor with their clamping.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "runtime/Monitor.h"
#include "runtime/SysModule.h"
#include "runtime/Systemx.h"

namespace {

// The largest counter value, used by the clamping cases.
constexpr int32_t kMax = std::numeric_limits<int32_t>::max();

// Every call succeeds except read, which returns -1. The registry calls reach modules that never
// touch it.
class NullDepot : public IDepot {
public:
    bool open(int) override { return true; }
    bool close() override { return true; }
    bool write(unsigned, const void*, unsigned) override { return true; }
    int read(unsigned, void*, unsigned) override { return -1; }
};

// Records which of its operations the registry called, in a log shared by all modules.
class RecordingModule : public SysModule {
public:
    RecordingModule(std::string name, std::vector<std::string>& log, sysgroup_t group = sysgroup_core)
        : SysModule(group), name_(std::move(name)), log_(log) {}

    void backup(IDepot&) override { log_.push_back("backup " + name_); }
    void restore(IDepot&) override { log_.push_back("restore " + name_); }

private:
    std::string name_;
    std::vector<std::string>& log_;
};

// Codes of the monitor's counters, in the order getStatistics keeps them.
std::vector<syscode_t> countersOf(const Monitor& monitor) {
    std::vector<syscode_t> codes;
    for (const occurrence_t& counter : monitor.getStatistics()) {
        codes.push_back(counter.code);
    }
    return codes;
}

// Constructed modules take numbers 100 and 101. Registering first again adds a second entry for
// it, numbered 102.
TEST(Systemx, ModulesAreNumberedFrom100InRegistrationOrder) {
    std::vector<std::string> log;
    RecordingModule first("first", log);
    RecordingModule second("second", log, sysgroup_system);
    EXPECT_EQ(first.getModuleNumber(), 100u);
    EXPECT_EQ(second.getModuleNumber(), 101u);
    EXPECT_EQ(second.getGroup(), sysgroup_system);

    Systemx* registry = Systemx::Instance();
    EXPECT_EQ(registry, Systemx::Instance());
    EXPECT_EQ(registry->registerModule(&first, sysgroup_core), 102u);
    std::vector<SysModule*> modules(registry->getModules().begin(), registry->getModules().end());
    EXPECT_EQ(modules, std::vector<SysModule*>({&first, &second, &first}));
}

// Both walks follow registration order, and each returns 0 here.
TEST(Systemx, BackupAndRestoreVisitEveryModuleInRegistrationOrder) {
    std::vector<std::string> log;
    RecordingModule a("a", log);
    RecordingModule b("b", log);
    NullDepot depot;
    EXPECT_EQ(Systemx::Instance()->backupSystem(depot), 0);
    EXPECT_EQ(Systemx::Instance()->restoreSystem(depot), 0);
    EXPECT_EQ(log, std::vector<std::string>({"backup a", "backup b", "restore a", "restore b"}));
}

// A destroyed module leaves the registry, duplicates included, so a later backup never
// reaches freed memory.
TEST(Systemx, DestroyedModuleLeavesTheRegistry) {
    std::vector<std::string> log;
    RecordingModule kept("kept", log);
    auto gone = std::make_unique<RecordingModule>("gone", log);
    Systemx::Instance()->registerModule(gone.get(), sysgroup_core);
    Systemx::Instance()->registerModule(&kept, sysgroup_core);
    gone.reset();

    std::vector<SysModule*> modules(Systemx::Instance()->getModules().begin(), Systemx::Instance()->getModules().end());
    EXPECT_EQ(modules, std::vector<SysModule*>({&kept, &kept}));
    NullDepot depot;
    Systemx::Instance()->backupSystem(depot);
    EXPECT_EQ(log, std::vector<std::string>({"backup kept", "backup kept"}));
}

// Facts are keyed by code and group. Declaring _cor_dme_sended again in core with average adds
// nothing, and the first mode (counter) stays. The same code in the system group counts
// separately, which gives 4 facts. Counters appear only after reload, one per fact of this
// monitor's group, in declaration order.
TEST(Monitor, FactsAreDeclaredOncePerGroupAndCountersFollowOnReload) {
    std::vector<std::string> log;
    RecordingModule core("core", log, sysgroup_core);
    RecordingModule other("other", log, sysgroup_system);
    Monitor& monitor = core.getMonitor();

    EXPECT_EQ(monitor.addStatisticFact(_cor_dme_sended, statmode_counter), _cor_dme_sended);
    monitor.addStatisticFact(_ats_sync_counter, statmode_counter);
    monitor.addStatisticFact(_cor_dme_sended, statmode_average);
    other.getMonitor().addStatisticFact(_cor_dme_sended, statmode_counter);
    monitor.addStatisticFact(_ats_delta_avg, statmode_average);
    EXPECT_EQ(Systemx::Instance()->getFacts().size(), 4u);
    EXPECT_TRUE(monitor.getStatistics().empty());

    EXPECT_EQ(monitor.reload(), 1);
    EXPECT_EQ(countersOf(monitor), std::vector<syscode_t>({_cor_dme_sended, _ats_sync_counter, _ats_delta_avg}));
    EXPECT_EQ(monitor.getStatistics()[2].mode, statmode_average);
    EXPECT_EQ(monitor.getStatistics()[0].mode, statmode_counter);
}

class CounterTest : public ::testing::Test {
protected:
    // Declares two facts and reloads, so both counters exist before each test.
    void SetUp() override {
        monitor.addStatisticFact(_cor_tx_buffer_count, statmode_counter);
        monitor.addStatisticFact(_ats_delta_avg, statmode_average);
        monitor.reload();
    }

    std::vector<std::string> log;
    RecordingModule module{"core", log};
    // Declared after module, so module is constructed first and the reference is bound to a live
    // monitor.
    Monitor& monitor = module.getMonitor();
};

// Results that would pass kMax or fall below 0 become 0 rather than wrapping. For example, kMax +
// 1 → 0 and -10 + 5 → -5 → 0. avg halves the sum of value and sample: (7 − 3) / 2 = 2 and -7 / 2 =
// -3. (kMax + kMax) / 2 stays kMax.
TEST_F(CounterTest, CountingOperationsClampInsteadOfWrapping) {
    enum Op { kInc, kSum, kDec, kAvg };
    struct Case {
        const char* what;
        int32_t start;
        Op op;
        int64_t argument;
        int32_t expected;
    };
    const Case cases[] = {
        {"inc", 3, kInc, 5, 8},
        {"inc from 0", 0, kInc, 5, 5},
        {"inc past the largest value", kMax, kInc, 1, 0},
        {"inc by the largest unsigned", 0, kInc, UINT32_MAX, 0},
        {"inc leaving a negative sum", -10, kInc, 5, 0},
        {"sum up", 7, kSum, 3, 10},
        {"sum down", 7, kSum, -3, 4},
        {"sum below 0", 3, kSum, -10, 0},
        {"sum past the largest value", kMax, kSum, 1, 0},
        {"dec", 8, kDec, 5, 3},
        {"dec below 0", 3, kDec, 5, 0},
        {"dec by the largest unsigned", 5, kDec, UINT32_MAX, 0},
        {"dec of a negative value", -5, kDec, 0x80000000u, 0},
        {"avg of 0 takes the sample", 0, kAvg, 10, 10},
        {"avg", 7, kAvg, -3, 2},
        {"avg truncates toward zero", -7, kAvg, 0, -3},
        {"avg without overflow", kMax, kAvg, kMax, kMax},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Sets the starting value for each case, so cases do not build on each other.
        monitor.setFact(_cor_tx_buffer_count, c.start);
        switch (c.op) {
            case kInc:
                monitor.incFact(_cor_tx_buffer_count, static_cast<uint32_t>(c.argument));
                break;
            case kSum:
                monitor.sumFact(_cor_tx_buffer_count, static_cast<int32_t>(c.argument));
                break;
            case kDec:
                monitor.decFact(_cor_tx_buffer_count, static_cast<uint32_t>(c.argument));
                break;
            case kAvg:
                monitor.avgFact(_cor_tx_buffer_count, static_cast<int32_t>(c.argument));
                break;
        }
        EXPECT_EQ(monitor.getStatistic(_cor_tx_buffer_count), c.expected);
    }
}

// 10 is taken as is from 0, then (10 + 20) / 2 = 15, then (15 + 30) / 2 = 22.5, truncated to 22.
TEST_F(CounterTest, RunningAverageWeighsTheNewestSampleByHalf) {
    std::vector<int32_t> seen;
    for (int32_t sample : {10, 20, 30}) {
        monitor.avgFact(_ats_delta_avg, sample);
        seen.push_back(monitor.getStatistic(_ats_delta_avg));
    }
    EXPECT_EQ(seen, std::vector<int32_t>({10, 15, 22}));
}

// _cor_dme_routed is not declared here. It reads 0, every update is ignored, and no counter is
// created for it.
TEST_F(CounterTest, UndeclaredCodeReadsZeroAndIgnoresUpdates) {
    monitor.incFact(_cor_dme_routed, 5);
    monitor.sumFact(_cor_dme_routed, 5);
    monitor.setFact(_cor_dme_routed, 9);
    monitor.avgFact(_cor_dme_routed, 9);
    EXPECT_EQ(monitor.getStatistic(_cor_dme_routed), 0);
    EXPECT_EQ(countersOf(monitor), std::vector<syscode_t>({_cor_tx_buffer_count, _ats_delta_avg}));
}

// resetStatistics returns 1 and records the given time. It zeroes both values but keeps both
// counters.
TEST_F(CounterTest, ResetZeroesValuesKeepsCountersAndRecordsTheTime) {
    monitor.incFact(_cor_tx_buffer_count, 4);
    monitor.avgFact(_ats_delta_avg, -6);
    EXPECT_EQ(monitor.resetStatistics(123456), 1);
    EXPECT_EQ(monitor.getResetTime(), 123456);
    EXPECT_EQ(countersOf(monitor), std::vector<syscode_t>({_cor_tx_buffer_count, _ats_delta_avg}));
    EXPECT_EQ(monitor.getStatistic(_cor_tx_buffer_count), 0);
    EXPECT_EQ(monitor.getStatistic(_ats_delta_avg), 0);
}

}  // namespace
