#include "platform/base/look_record.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Plays calls on one record: `answers` says for each call whether a look would find its answer ('h')
// or not ('m'); the result says for each call whether it looked ('L') or slept at once ('.'). Spaces
// only group the calls.
std::string Play(platform::LookRecord& record, const std::string& answers) {
    std::string looked;
    for (char answer : answers) {
        if (answer == ' ') {
            looked += ' ';
            continue;
        }
        const bool look = record.ShouldLook();
        if (look) record.Note(answer == 'h');
        looked += look ? 'L' : '.';
    }
    return looked;
}

TEST(LookRecord, LooksWhileLooksFindAndRestsAfterMissesInARow) {
    struct Case {
        const char* what;
        const char* answers;
        const char* looked;
    };
    const Case cases[] = {
        {"quick answers are always looked for", "hhhhhhhhhhhh", "LLLLLLLLLLLL"},
        {"misses that a hit breaks keep the look", "mmmhmmmhmmmh", "LLLLLLLLLLLL"},
        {"four misses in a row: sleeps at once, probes every 8th call", "mmmm mmmmmmmm mmmmmmmm",
         "LLLL .......L .......L"},
        {"a probe that finds gives the look back", "mmmm mmmmmmmh hmhh", "LLLL .......L LLLL"},
        {"after a found probe four misses again to rest", "mmmm hhhhhhhh mmmm mmmmmmmm",
         "LLLL .......L LLLL .......L"},
        {"answers that came quick while resting are not seen until the probe", "mmmm hhhhhhhh hhh",
         "LLLL .......L LLL"},
    };
    for (const Case& c : cases) {
        platform::LookRecord record;
        EXPECT_EQ(Play(record, c.answers), c.looked) << c.what;
    }
}

TEST(LookRecords, EachPlaceLearnsForItselfAndATakenOverEntryStartsAfresh) {
    platform::LookRecords<1> one;  // every place lands on the same entry
    Play(one.For(7, 3, 0x31019C), "mmmm");
    EXPECT_FALSE(one.For(7, 3, 0x31019C).ShouldLook());
    EXPECT_TRUE(one.For(7, 3, 0x310004).ShouldLook()) << "another code";
    EXPECT_TRUE(one.For(7, 3, 0x31019C).ShouldLook()) << "the resting record was replaced";

    // The service's fetch waits for a request; its answer on the same handle comes at once; the
    // reader's read, on a handle of its own, waits for the card.
    platform::LookRecords<32> table;
    for (int call = 0; call < 4; ++call) {
        Play(table.For(5, 3, 0x31019C), "m");
        Play(table.For(5, 3, 0x3101A0), "h");
        Play(table.For(6, 3, 0x310004), "m");
    }
    EXPECT_FALSE(table.For(5, 3, 0x31019C).ShouldLook());
    EXPECT_TRUE(table.For(5, 3, 0x3101A0).ShouldLook());
    EXPECT_FALSE(table.For(6, 3, 0x310004).ShouldLook());
}

TEST(LookRecord, LookAsLearntSkipsTheLookOfARestingPlace) {
    platform::LookRecord record;
    int looks = 0;
    for (int i = 0; i < 4; ++i)
        EXPECT_FALSE(
            platform::LookAsLearnt(record, std::chrono::nanoseconds(0), [&] { return ++looks, false; }));
    const int before = looks;
    EXPECT_FALSE(
        platform::LookAsLearnt(record, std::chrono::microseconds(50), [&] { return ++looks, true; }));
    EXPECT_EQ(looks, before) << "a resting place does not look";
    for (int i = 0; i < 6; ++i)
        platform::LookAsLearnt(record, std::chrono::nanoseconds(0), [&] { return true; });
    EXPECT_TRUE(platform::LookAsLearnt(record, std::chrono::nanoseconds(0), [&] { return true; }))
        << "the probe";
    EXPECT_TRUE(platform::LookAsLearnt(record, std::chrono::nanoseconds(0), [&] { return true; }));
}

}  // namespace
