// Which class each typeset is decoded as, and the header size each class announces.
#include <gtest/gtest.h>

#include <memory>

#include "messages/DME_ACK.h"
#include "messages/DME_ATS.h"
#include "messages/DME_DPF.h"
#include "messages/DME_DSR.h"
#include "messages/DME_FTC.h"
#include "messages/DME_LCK.h"
#include "messages/DME_LCT.h"
#include "messages/DME_NET.h"
#include "messages/DME_STREAM.h"
#include "messages/DME_SYS.h"
#include "messages/DME_USR.h"

namespace {

// One row per probed typeset with the class id the rules must give it.
struct TypesetCase {
    unsigned short typeset;
    int classId;
};

// Range ends and the values the ordered rules pick out of the ranges.
const TypesetCase kTypesetCases[] = {
    {0x0000, DME_ID_USR},    {0x0010, DME_ID_USR},    {0x7FFA, DME_ID_USR},    {0x7FFB, DME_ID_STREAM},
    {0x7FFC, DME_ID_STREAM}, {0x7FFD, DME_ID_STREAM}, {0x7FFE, DME_ID_STREAM}, {0x7FFF, DME_ID_USR},
    {0x8000, DME_ID_SYS},    {0x8001, DME_ID_USR},    {0x8002, DME_ID_LCT},    {0x8003, DME_ID_LCT},
    {0x8004, DME_ID_USR},    {0x8005, DME_ID_USR},    {0x8006, DME_ID_SYS},    {0x8007, DME_ID_DSR},
    {0x8008, DME_ID_SYS},    {0x8009, DME_ID_DSR},    {0x800A, DME_ID_ATS},    {0x800B, DME_ID_ATS},
    {0x800C, DME_ID_ATS},    {0x800D, DME_ID_ATS},    {0x800E, DME_ID_NET},    {0x800F, DME_ID_NET},
    {0x8010, DME_ID_LCK},    {0x8011, DME_ID_LCK},    {0x8012, DME_ID_ACK},    {0x8013, DME_ID_SYS},
    {0x8014, DME_ID_SYS},    {0x8015, DME_ID_SYS},    {0x8016, DME_ID_FTC},    {0x8017, DME_ID_FTC},
    {0x8018, DME_ID_DPF},    {0x8019, DME_ID_DPF},    {0x801A, DME_ID_DPF},    {0x801B, DME_ID_USR},
    {0x801C, DME_ID_SYS},    {0xFFFF, DME_ID_SYS},
};

TEST(TypesetClass, FreeFunctionMapsEveryEdgeValue) {
    for (const TypesetCase& c : kTypesetCases) {
        // std::hex makes the failure message print the typeset in hex to match the table.
        EXPECT_EQ(_getTypesetID(c.typeset), c.classId) << std::hex << "typeset 0x" << c.typeset;
    }
}

TEST(TypesetClass, MessageAppliesTheSameRuleToItsOwnTypeset) {
    // Both objects are reused across every row; only their typeset changes.
    DME plain;
    DME_USR user;
    for (const TypesetCase& c : kTypesetCases) {
        plain.setTypeset(c.typeset);
        user.setTypeset(c.typeset);
        // The id depends on the typeset alone, so the base class and a subclass must agree on
        // every row.
        EXPECT_EQ(plain.getTypesetID(), c.classId) << std::hex << "typeset 0x" << c.typeset;
        EXPECT_EQ(user.getTypesetID(), c.classId) << std::hex << "typeset 0x" << c.typeset;
    }
}

struct HeaderSizeCase {
    const char* name;
    // A plain function pointer, filled with withTypeset instantiations, one per class and typeset
    // pair.
    std::unique_ptr<DME> (*make)();
    int size;
};

template <typename T, unsigned short Typeset>
std::unique_ptr<DME> withTypeset() {
    // The typeset is set before getHeaderSize is asked, since for discovery and stream messages it
    // changes the size.
    auto message = std::make_unique<T>();
    message->setTypeset(Typeset);
    return message;
}

TEST(TypesetClass, HeaderSizesFollowClassAndTypeset) {
    const HeaderSizeCase cases[] = {
        {"plain", withTypeset<DME, 0x8000>, 0},
        {"user", withTypeset<DME_USR, 0x0010>, 36},
        {"ack", withTypeset<DME_ACK, 0x8012>, 28},
        {"ats", withTypeset<DME_ATS, 0x800A>, 34},
        {"dsr request", withTypeset<DME_DSR, 0x8007>, 26},
        {"dsr answer", withTypeset<DME_DSR, 0x8008>, 26},
        {"dsr join", withTypeset<DME_DSR, 0x8009>, 20},
        {"ftc", withTypeset<DME_FTC, 0x8016>, 44},
        {"lck", withTypeset<DME_LCK, 0x8010>, 19},
        {"lct", withTypeset<DME_LCT, 0x8002>, 55},
        {"net", withTypeset<DME_NET, 0x800E>, 34},
        {"sys", withTypeset<DME_SYS, 0x8013>, 32},
        {"dpf", withTypeset<DME_DPF, 0x8018>, 30},
        {"stream open", withTypeset<DME_STREAM, 0x7FFB>, 36},
        {"stream data", withTypeset<DME_STREAM, 0x7FFC>, 40},
        {"stream ack", withTypeset<DME_STREAM, 0x7FFD>, 36},
        {"stream close", withTypeset<DME_STREAM, 0x7FFE>, 36},
    };
    for (const HeaderSizeCase& c : cases) {
        // Each message is a temporary, destroyed at the end of the statement.
        EXPECT_EQ(c.make()->getHeaderSize(), c.size) << c.name;
    }
}

TEST(TypesetClass, ConstructorsSetOnlyWhatTheyAreGiven) {
    // An unsigned long long argument selects the destination constructor.
    DME byDestination(0x0001000000000003ull);
    EXPECT_EQ(byDestination.getDestinationDin(), 0x0001000000000003ull);
    EXPECT_EQ(byDestination.getTypeset(), 0);

    // The cast is needed: 0x8013 is an int literal, and the unsigned short constructor, which sets
    // the typeset, is wanted.
    DME byTypeset(static_cast<unsigned short>(0x8013));
    EXPECT_EQ(byTypeset.getTypeset(), 0x8013);
    EXPECT_EQ(byTypeset.getDestinationDin(), 0u);

    // Neither constructor touches origin, delivery, flags or retry count; they all stay zero.
    for (const DME* m : {&byDestination, &byTypeset}) {
        EXPECT_EQ(m->getOrigin(), 0u);
        EXPECT_EQ(m->getDelivery(), 0u);
        EXPECT_EQ(m->getFlags(), 0);
        EXPECT_EQ(m->getRetryCounter(), 0u);
    }
}

}  // namespace
