// UID generation: the GUID-to-UID layout, validity, length and uniqueness.
#include "dicom/SupportFunctions.h"
#include "tests/support/QtTestSupport.h"

#include <gtest/gtest.h>

#include <optional>

#include <cstring>
#include <regex>
#include <unordered_set>

namespace {

// A UID is dot-separated decimal components without leading zeros.
bool IsValidUID(const std::string& uid) {
    static const std::regex re(R"((0|[1-9][0-9]*)(\.(0|[1-9][0-9]*))*)");
    return uid.size() <= 64 && std::regex_match(uid, re);
}

class FixedGuid : public ::testing::Test {
  protected:
    void Use(TGuid g) {
        guids_.emplace(SetGuidSource, [g](TGuid& out) {
            out = g;
            return true;
        });
    }
    void UseNone() {
        guids_.emplace(SetGuidSource, [](TGuid&) { return false; });
    }

  private:
    std::optional<tbtest::ScopedHook<GuidSource>> guids_;
};

TGuid Guid(uint32_t d1, uint16_t d2, uint16_t d3, std::initializer_list<uint8_t> d4) {
    TGuid g{d1, d2, d3, {}};
    std::copy(d4.begin(), d4.end(), g.D4);
    return g;
}

struct Example {
    TGuid guid;
    const char* suffix;
};

TEST_F(FixedGuid, GuidFieldsGiveTheDocumentedComponents) {
    const Example examples[] = {
        {Guid(1, 2, 3, {0, 0, 0, 0, 0, 0, 0, 4}), ".4.2.3.1"},    // A zero: left out
        {Guid(1, 2, 3, {0x80, 0, 0, 0, 0, 0, 0, 5}), ".5.2.3.1"}, // A negative: left out
        {Guid(1, 2, 3, {0, 0, 0, 7, 0, 0, 0, 9}), ".7.9.2.3.1"},  // both written
        {Guid(4294967295u, 0, 0, {0, 0, 0, 0, 0x80, 0, 0, 0}), ".0.0.4294967295"},
    };
    for (const auto& ex : examples) {
        Use(ex.guid);
        std::string uid;
        GenerateUID("", uid);
        EXPECT_EQ(uid, std::string(kOrganisationUIDRoot) + ex.suffix);
        EXPECT_TRUE(IsValidUID(uid)) << uid;
    }
}

TEST_F(FixedGuid, RootSeparatorIsAddedOnce) {
    Use(Guid(1, 2, 3, {0, 0, 0, 0, 0, 0, 0, 4}));
    std::string a, b;
    GenerateUID("1.2.3", a);
    GenerateUID("1.2.3.", b);
    EXPECT_EQ(a, "1.2.3.4.2.3.1");
    EXPECT_EQ(b, "1.2.3.4.2.3.1");
}

TEST_F(FixedGuid, LongestComponentsStillFitIn64) {
    // A and B both of ten digits would push a 26-character root past 64.
    Use(Guid(4294967295u, 65535, 65535, {0x7F, 0xFF, 0xFF, 0xFF, 0x7F, 0xFF, 0xFF, 0xFF}));
    std::string uid;
    GenerateUID("", uid);
    EXPECT_TRUE(IsValidUID(uid)) << uid;
    EXPECT_EQ(uid.rfind(kOrganisationUIDRoot, 0), 0u);
}

TEST_F(FixedGuid, NoGuidFallsBackToUniqueUIDsNotTheBareRoot) {
    UseNone();
    std::string a, b;
    GenerateUID("", a);
    GenerateUID("", b);
    EXPECT_NE(a, kOrganisationUIDRoot);
    EXPECT_NE(a, b);
    EXPECT_TRUE(IsValidUID(a)) << a;
    EXPECT_EQ(a.rfind(std::string(kOrganisationUIDRoot) + ".", 0), 0u);
}

// DCMTK cuts whatever passes 64 characters, its counter first: under a long
// root every UID of the same second would be the same.
TEST_F(FixedGuid, NoGuidUnderALongRootStillGivesUniqueUIDs) {
    UseNone();
    const std::string longRoot = std::string(kOrganisationUIDRoot) + ".1.2.3.4.5.6.7";
    std::unordered_set<std::string> seen;
    for (int i = 0; i < 50; ++i) {
        std::string uid;
        GenerateUID(longRoot, uid);
        ASSERT_TRUE(IsValidUID(uid)) << uid;
        ASSERT_TRUE(seen.insert(uid).second) << "duplicate " << uid;
    }
}

TEST(GenerateUID, PlatformGuidsGiveValidUniqueUIDs) {
    std::unordered_set<std::string> seen;
    for (int i = 0; i < 100000; ++i) {
        std::string uid;
        GenerateUID("", uid);
        ASSERT_TRUE(IsValidUID(uid)) << uid;
        ASSERT_EQ(uid.rfind(std::string(kOrganisationUIDRoot) + ".", 0), 0u) << uid;
        // Root, then three or four components: A is never written for
        // random GUIDs.
        const std::string tail = uid.substr(std::strlen(kOrganisationUIDRoot) + 1);
        const auto dots = std::count(tail.begin(), tail.end(), '.');
        ASSERT_TRUE(dots == 2 || dots == 3) << uid;
        ASSERT_TRUE(seen.insert(uid).second) << "duplicate " << uid;
    }
}

TEST(GenerateUID, ImplementationClassUIDIsValid) {
    EXPECT_EQ(ImplementationClassUID(), std::string(kOrganisationUIDRoot) + ".0.3.5.3");
    EXPECT_TRUE(IsValidUID(ImplementationClassUID()));
}

} // namespace
