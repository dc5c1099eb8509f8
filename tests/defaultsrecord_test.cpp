// The motor's defaults records: packing, text fields, tag and layout version,
// held against the byte offsets and bit positions of the record layouts.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "loader/shared/Defaultsrecord.h"

namespace {

// Reads a little-endian 32-bit word, matching how the record stores its fields.
std::uint32_t Word(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

// Each field gets a distinct value so that every offset check below identifies exactly one field.
DefaultsValues Sample() {
  DefaultsValues v;
  v.a1 = 20;
  v.a2 = 0x01020304;
  v.a3 = -3;
  v.a4 = 400;
  v.a5 = 5;
  v.a6 = 2;
  v.a7 = 7;
  v.a8 = 8;
  v.a9 = 9;
  v.a10 = 10;
  v.a11 = 0x00012345;
  v.a12 = -12;
  v.s13 = "drive";
  v.s14 = "axis 2";
  return v;
}

TEST(DefaultsRecord, FieldsLandAtTheirOffsets) {
  DefaultsRecord r;
  r.Write(Sample());
  const std::uint8_t* p = r.bytes.data();
  // The magic word at offset 0 is what Present() tests. Offset 4 is a reserved word that Write
  // clears.
  EXPECT_EQ(Word(p + 0), 0x55AA55AAu);
  EXPECT_EQ(Word(p + 4), 0u);
  EXPECT_EQ(Word(p + 8), 0x01020304u);
  // The motor type at offset 12 is stored with bit 28 set. Only its low half is read back (see
  // MotorTypeIsTheLowHalfOfItsWord).
  EXPECT_EQ(Word(p + 12), 20u | 0x10000000u);
  EXPECT_EQ(Word(p + 16), 0xFFFFFFFDu);
  EXPECT_EQ(Word(p + 20), 400u);
  EXPECT_EQ(Word(p + 24), 7u);
  EXPECT_EQ(Word(p + 28), 8u);
  EXPECT_EQ(Word(p + 32), 9u);
  // a6 = 2 in bits 0-1, bit 2 clear, a5 = 5 in bits 3-6, a10 = 10 in bits 7-10, a11's bits 11-31.
  EXPECT_EQ(Word(p + 36), 2u | 5u << 3 | 10u << 7 | (0x00012345u & 0xFFFFF800u));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(p + 40)), "drive");
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(p + 60)), "axis 2");
  EXPECT_EQ(Word(p + 80), 0xFFFFFFF4u);
  // The layout ends with a12 at 80, giving 84 bytes; the two 20-byte text fields fill 40 to 79.
  EXPECT_EQ(r.bytes.size(), 84u);

  DefaultsValues back = r.Read();
  EXPECT_TRUE(r.Present());
  EXPECT_EQ(back.a1, 20);
  EXPECT_EQ(back.a2, 0x01020304);
  EXPECT_EQ(back.a3, -3);
  EXPECT_EQ(back.a5, 5);
  EXPECT_EQ(back.a6, 2);
  EXPECT_EQ(back.a10, 10);
  // a11 reads back as the whole packed word 0x1252A, not the 0x12345 written, because the low 11
  // bits hold a6, bit 2, a5 and a10.
  EXPECT_EQ(back.a11, static_cast<std::int32_t>(Word(p + 36)));
  EXPECT_EQ(back.a12, -12);
  EXPECT_EQ(back.s13, "drive");
  EXPECT_EQ(back.s14, "axis 2");
}

TEST(DefaultsRecord, PackingTable) {
  struct Row {
    const char* what;
    bool legacy;
    std::int32_t a1, a5;
    // 0x7C covers bit 2 and a5's four bits 3-6. Example: a5 0x13 keeps 0x3 and packs as 3 << 3 =
    // 0x18.
    std::uint32_t bits2to6;  // packed word AND 0x7C
    std::int32_t a5Back;
  } rows[] = {
      {"group type, a5 0 reads as 1", false, 7, 0, 1u << 3, 1},
      {"group type, a5 1 stays 1", false, 7, 1, 1u << 3, 1},
      {"group type, a5 3 stays 3", false, 7, 3, 3u << 3, 3},
      {"other type, a5 0 stays 0", false, 20, 0, 0u, 0},
      {"a5 is cut to four bits", false, 20, 0x13, 3u << 3, 3},
      {"legacy, other type, a5 1 sets bit 2 too", true, 20, 1, 0x0Cu, 1},
      {"legacy, group type, a5 2 packs as 0", true, 4, 2, 0u, 0},
      {"legacy, group type, a5 1 without bit 2", true, 4, 1, 1u << 3, 1},
      {"legacy, other type, a5 2", true, 20, 2, 2u << 3, 2},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    DefaultsValues v = Sample();
    v.a1 = row.a1;
    v.a5 = row.a5;
    if (row.legacy) {
      LegacyDefaultsRecord r;
      r.Write(v);
      EXPECT_EQ(Word(r.bytes.data() + 36) & 0x7Cu, row.bits2to6);
      DefaultsValues back;
      // The legacy Read fills a caller-supplied DefaultsValues, whereas the current one returns a
      // new value.
      r.Read(back);
      EXPECT_EQ(back.a5, row.a5Back);
    } else {
      DefaultsRecord r;
      r.Write(v);
      EXPECT_EQ(Word(r.bytes.data() + 36) & 0x7Cu, row.bits2to6);
      EXPECT_EQ(r.Read().a5, row.a5Back);
    }
  }
}

TEST(DefaultsRecord, MotorTypeIsTheLowHalfOfItsWord) {
  // 70000 is 0x11170; its low 16 bits 0x1170 give 4464. The full value is still written, with bit
  // 28 added.
  for (auto [written, read] : {std::pair{300, 300}, std::pair{70000, 4464}}) {
    DefaultsValues v = Sample();
    v.a1 = written;
    DefaultsRecord r;
    r.Write(v);
    EXPECT_EQ(Word(r.bytes.data() + 12), static_cast<std::uint32_t>(written) | 0x10000000u);
    EXPECT_EQ(r.Read().a1, read);
    // MotorTypeOf reads the same low half straight from raw bytes, without a record object.
    EXPECT_EQ(DefaultsRecord::MotorTypeOf(r.bytes.data()), read);
  }
}

TEST(DefaultsRecord, TextFieldTable) {
  struct Row {
    std::string text;
    std::string stored;  // the field's characters before the first NUL
    bool hasNul;
    std::string readBack;
  } rows[] = {
      {"abc", "abc", true, "abc"},
      {std::string(19, 'n'), std::string(19, 'n'), true, std::string(19, 'n')},
      {std::string(20, 't'), std::string(20, 't'), false, std::string(20, 't')},
      {std::string(25, 'x'), std::string(19, 'x'), true, std::string(19, 'x')},
      {"", "", true, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    std::uint8_t field[21];
    // Byte 20 lies just outside the 20-byte field and serves as a guard against overruns.
    field[20] = 0xEE;
    PutDefaultsText(field, row.text);
    EXPECT_EQ(field[20], 0xEE) << "wrote past the field";
    bool nul = false;
    std::string chars;
    for (int i = 0; i < 20; ++i) {
      if (field[i] == 0) {
        nul = true;
        // Everything after the NUL is zero.
        for (int j = i; j < 20; ++j) EXPECT_EQ(field[j], 0) << j;
        break;
      }
      chars.push_back(static_cast<char>(field[i]));
    }
    EXPECT_EQ(chars, row.stored);
    EXPECT_EQ(nul, row.hasNul);
    // Exactly 20 characters are stored with no NUL, and GetDefaultsText still stops at the field's
    // end. Longer text is cut to 19 characters plus a NUL.
    EXPECT_EQ(GetDefaultsText(field), row.readBack);
  }
}

TEST(DefaultsRecord, WholePackedWordComesBackAsA11) {
  DefaultsValues v = Sample();
  v.a11 = 0x00012345;
  DefaultsRecord r;
  r.Write(v);
  const std::uint32_t a11 = static_cast<std::uint32_t>(r.Read().a11);
  EXPECT_EQ(a11 & 0xFFFFF800u, 0x00012345u & 0xFFFFF800u);
  // The low 11 bits equal 0x52A, the packed a6, a5 and a10 from Sample, with bit 2 clear.
  EXPECT_EQ(a11 & 0x7FFu, 2u | 5u << 3 | 10u << 7);
}

TEST(DefaultsRecord, WriteOverAnOldRecordSetsTheMagicAndClearsReserved) {
  std::uint8_t old[84];
  // Bytes 0xC0 + i never form the magic word, so the record starts absent. Write must then set the
  // magic and zero the reserved word.
  for (int i = 0; i < 84; ++i) old[i] = static_cast<std::uint8_t>(0xC0 + i);
  DefaultsRecord r(old, sizeof old);
  EXPECT_FALSE(r.Present());
  r.Write(Sample());
  EXPECT_TRUE(r.Present());
  EXPECT_EQ(Word(r.bytes.data() + 4), 0u);
}

TEST(LegacyDefaultsRecord, TagVersionAndKeptBytes) {
  struct Row {
    const char* what;
    bool tagged;
    std::uint32_t version;
    std::uint32_t versionAfter;
  } rows[] = {
      {"version 7 becomes 9", true, 7, 9},
      {"version 12 stays", true, 12, 12},
      {"no tag: tag and version 9", false, 3, 9},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    std::uint8_t old[120];
    // The i * 7 + 1 pattern makes bytes 80-115 distinguishable, so the check below proves Write
    // keeps them from the old record.
    for (int i = 0; i < 120; ++i) old[i] = static_cast<std::uint8_t>(i * 7 + 1);
    if (row.tagged) {
      old[0] = 'P', old[1] = 'M', old[2] = 'V', old[3] = 'L';
    }
    // The layout version is the little-endian word at offset 4, just after the four-byte tag.
    for (int i = 0; i < 4; ++i) old[4 + i] = static_cast<std::uint8_t>(row.version >> (8 * i));
    LegacyDefaultsRecord r(old, sizeof old);
    EXPECT_EQ(r.Present(), row.tagged);
    r.Write(Sample());
    const std::uint8_t* p = r.bytes.data();
    // The tag is written even when the old bytes lacked it. A version below 9 is raised to 9, and
    // 12 is kept.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(p), 4), "PMVL");
    EXPECT_EQ(Word(p + 4), row.versionAfter);
    // Unlike the current layout, the legacy motor type word holds a1 without bit 28, and a12 sits
    // at 116 rather than 80.
    EXPECT_EQ(Word(p + 12), 20u);
    EXPECT_EQ(Word(p + 116), 0xFFFFFFF4u);
    for (int i = 80; i < 116; ++i) EXPECT_EQ(p[i], old[i]) << "byte " << i;
  }
}

TEST(LegacyDefaultsRecord, WholeMotorTypeWordAndAddresses) {
  DefaultsValues v = Sample();
  v.a1 = 70000;
  LegacyDefaultsRecord r;
  r.Write(v);
  // The legacy record returns the whole motor type word (70000), not its low half as the current
  // layout does.
  EXPECT_EQ(LegacyDefaultsRecord::MotorTypeOf(r.bytes.data()), 70000);
  // Only these four booter versions are checked: 42 and 49 give 0x8000, while 41 and 50 give
  // 0x3000.
  EXPECT_EQ(LegacyDefaultsRecord::WriteAddress(41), 0x3000u);
  EXPECT_EQ(LegacyDefaultsRecord::WriteAddress(42), 0x8000u);
  EXPECT_EQ(LegacyDefaultsRecord::WriteAddress(49), 0x8000u);
  EXPECT_EQ(LegacyDefaultsRecord::WriteAddress(50), 0x3000u);
}

TEST(LegacyDefaultsRecord, ReadingByLayoutVersion) {
  LegacyDefaultsRecord r;
  r.Write(Sample());
  struct Row {
    std::uint32_t version;
    bool a9, packed;
  } rows[] = {{7, false, false}, {8, true, false}, {9, true, true}, {12, true, true}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.version);
    LegacyDefaultsRecord copy = r;
    // Patches only the layout version word of a copy, so every row reads the same field bytes.
    for (int i = 0; i < 4; ++i) copy.bytes[4 + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(row.version >> (8 * i));
    DefaultsValues v;
    // The sentinel 77 shows which fields Read leaves alone. Before version 8, a9 is kept; before
    // version 9, a6, a11 and a12 are kept, while a5 and a10 are set to 0.
    v.a5 = v.a6 = v.a9 = v.a10 = v.a11 = v.a12 = 77;  // what the caller passed
    copy.Read(v);
    EXPECT_EQ(v.a1, 20);
    EXPECT_EQ(v.a2, 0x01020304);
    EXPECT_EQ(v.a8, 8);
    EXPECT_EQ(v.s13, "drive");
    EXPECT_EQ(v.a9, row.a9 ? 9 : 77);
    EXPECT_EQ(v.a5, row.packed ? 5 : 0);
    EXPECT_EQ(v.a10, row.packed ? 10 : 0);
    EXPECT_EQ(v.a6, row.packed ? 2 : 77);
    EXPECT_EQ(v.a12, row.packed ? -12 : 77);
    if (!row.packed) {
      EXPECT_EQ(v.a11, 77);
    }
  }
}

}  // namespace
