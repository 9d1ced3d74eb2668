// Test-made spreadsheet files: ZIP archives of given parts (XLSX, ODS), a ZIP
// whose central directory declares a size it does not hold, and a minimal
// XLS workbook (BIFF8 records inside an OLE2 compound file).
#pragma once

#include <gtest/gtest.h>
#include <zip.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "test_support.hpp"

namespace tabular_fixtures {

// Writes a ZIP archive with the given (name, content) entries, deflated.
inline void write_zip(const std::string& path, const std::vector<std::pair<std::string, std::string>>& entries) {
  int err = 0;
  zip_t* zip = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  // A failed assertion leaves this helper but not the calling test, which then goes on without a
  // finished archive.
  ASSERT_NE(zip, nullptr) << err;
  for (const auto& [name, content] : entries) {
    // libzip reads the sources as late as zip_close(), so each content needs a copy that lives
    // until then. The last argument of zip_source_buffer hands the copy to the source, which frees
    // it. At least one byte is allocated because malloc(0) may return null.
    void* copy = std::malloc(content.size() ? content.size() : 1);
    std::memcpy(copy, content.data(), content.size());
    zip_source_t* src = zip_source_buffer(zip, copy, content.size(), 1);
    ASSERT_NE(src, nullptr);
    // Once added, the source belongs to the archive. With ZIP_FL_OVERWRITE a repeated name
    // replaces the earlier entry, so the last content wins.
    ASSERT_GE(zip_file_add(zip, name.c_str(), src, ZIP_FL_OVERWRITE | ZIP_FL_ENC_UTF_8), 0);
  }
  // This call does the actual compressing and writing, so its result tells whether the file exists
  // as wanted.
  ASSERT_EQ(zip_close(zip), 0);
}

// Writes the low 16 bits, lowest byte first, and drops anything above them without notice: 0x0600
// becomes the bytes 00 06. Callers must keep lengths and counts below 65536.
inline void put16(std::string& out, std::uint32_t v) {
  out.push_back(static_cast<char>(v & 0xFF));
  out.push_back(static_cast<char>((v >> 8) & 0xFF));
}
// The low half goes first, so the number 0x04034b50 comes out as 50 4B 03 04, the "PK" mark of a
// ZIP entry.
inline void put32(std::string& out, std::uint32_t v) {
  put16(out, v & 0xFFFF);
  put16(out, v >> 16);
}
inline void put64(std::string& out, std::uint64_t v) {
  put32(out, static_cast<std::uint32_t>(v));
  put32(out, static_cast<std::uint32_t>(v >> 32));
}

// A ZIP archive of one stored entry whose headers declare `declared_size`
// uncompressed bytes while it holds only `content` (no data is large).
inline void write_lying_zip(const std::string& path, const std::string& name, const std::string& content,
                            std::uint32_t declared_size) {
  std::string out;
  // Local file header, method 8 (deflate) with a stored-block payload.
  std::string payload;
  payload.push_back(1);  // final stored block
  // A stored deflate block carries its length and then the complement of that length: 5 bytes give
  // 05 00 FA FF. The 16-bit field limits content to 65535 bytes.
  put16(payload, static_cast<std::uint32_t>(content.size()));
  put16(payload, static_cast<std::uint32_t>(~content.size() & 0xFFFF));
  payload += content;
  // A constant that is not computed from content. The fixture therefore suits checks that act on
  // the declared size, not ones that verify the data.
  const std::uint32_t crc = 0;
  put32(out, 0x04034b50);
  put16(out, 20);
  put16(out, 0);
  put16(out, 8);
  put16(out, 0);
  put16(out, 0);
  put32(out, crc);
  // The compressed size is the true one; a reader needs it to find the end of the payload. Only
  // the uncompressed size after it is made up, and the central directory repeats the same figure,
  // so the two headers agree.
  put32(out, static_cast<std::uint32_t>(payload.size()));
  put32(out, declared_size);
  put16(out, static_cast<std::uint32_t>(name.size()));
  put16(out, 0);
  out += name;
  out += payload;
  // Has to be taken after the payload and before the central entry is appended, because the end
  // record points back to this place.
  const auto central_offset = static_cast<std::uint32_t>(out.size());
  put32(out, 0x02014b50);
  put16(out, 20);
  put16(out, 20);
  put16(out, 0);
  put16(out, 8);
  put16(out, 0);
  put16(out, 0);
  put32(out, crc);
  put32(out, static_cast<std::uint32_t>(payload.size()));
  put32(out, declared_size);
  put16(out, static_cast<std::uint32_t>(name.size()));
  put16(out, 0);
  put16(out, 0);
  put16(out, 0);
  put16(out, 0);
  put32(out, 0);
  put32(out, 0);  // local header offset
  out += name;
  // Measured before the end record is added, which does not count as part of the directory.
  const auto central_size = static_cast<std::uint32_t>(out.size()) - central_offset;
  put32(out, 0x06054b50);
  put16(out, 0);
  put16(out, 0);
  put16(out, 1);
  put16(out, 1);
  put32(out, central_size);
  put32(out, central_offset);
  put16(out, 0);
  test_support::write_file(path, out);
}

// ---- XLS (BIFF8 in a compound file) ----

struct XlsNumber {
  double value;
};
// The RK form spends two of its 32 bits on flags, so the value must lie between -536870912 and
// 536870911.
struct XlsInt {
  std::int32_t value;  // written as an RK integer
};
struct XlsText {
  std::string value;  // ASCII, or Latin-1 written as UTF-16
};
struct XlsDate {
  double serial;  // a number under the built-in date format 14 (date only)
};
struct XlsDateTime {
  double serial;  // a number under the built-in format 22 (date and time)
};
struct XlsBool {
  bool value;
};
using XlsCell = std::variant<std::monostate, XlsNumber, XlsInt, XlsText, XlsDate, XlsDateTime, XlsBool>;

// Rows may differ in length. The position of a cell gives its row and column, and a std::monostate
// cell keeps its column free without writing a record.
struct XlsSheet {
  std::string name;
  std::vector<std::vector<XlsCell>> rows;
};

// Writes type, body length and body. Nothing here splits a long body into CONTINUE records, so it
// must stay within the 8224 bytes that BIFF8 allows for one record; a large string table would be
// the first to pass that.
inline void biff_record(std::string& out, std::uint16_t type, const std::string& body) {
  put16(out, type);
  put16(out, static_cast<std::uint32_t>(body.size()));
  out += body;
}

// The first field names BIFF8. The kind tells the two uses here apart: 0x0005 opens the workbook
// globals and 0x0010 a worksheet.
inline std::string biff_bof(std::uint16_t kind) {
  std::string b;
  put16(b, 0x0600);
  put16(b, kind);
  put16(b, 0x0DBB);
  put16(b, 0x07CC);
  put32(b, 0);
  put32(b, 0x06);
  return b;
}

// An XLUnicodeString of 8-bit characters (high bytes zero).
inline std::string biff_string(const std::string& text, bool short_length) {
  std::string b;
  // The length counts characters, not bytes, and the short form has one byte for it, so sheet and
  // font names end at 255 characters.
  if (short_length)
    b.push_back(static_cast<char>(text.size()));
  else
    put16(b, static_cast<std::uint32_t>(text.size()));
  bool wide = false;
  // One character from 0x80 up makes the whole string wide: the single byte E9 in short form gives
  // 01 01 E9 00. The loop needs unsigned char, since a signed one would never reach 0x80. Each
  // byte counts as one Latin-1 character, so UTF-8 text would come out as several characters.
  for (unsigned char c : text) wide = wide || c >= 0x80;
  b.push_back(wide ? 1 : 0);
  for (unsigned char c : text) {
    b.push_back(static_cast<char>(c));
    if (wide) b.push_back(0);
  }
  return b;
}

// The BIFF8 workbook stream of `sheets`.
inline std::string biff_workbook(const std::vector<XlsSheet>& sheets) {
  std::vector<std::string> strings;
  // Returns the place of a text in the shared table and appends it on first use, so equal texts
  // share one entry. Text cells store just this number.
  auto string_index = [&](const std::string& s) {
    for (std::size_t i = 0; i < strings.size(); ++i)
      if (strings[i] == s) return static_cast<std::uint32_t>(i);
    strings.push_back(s);
    return static_cast<std::uint32_t>(strings.size() - 1);
  };
  // Positions in the table of cell styles that globals() writes. They have to match its loop,
  // where 0 to 14 are style entries and 15 to 17 are cell entries.
  constexpr std::uint16_t kCellXf = 15, kDateXf = 16, kDateTimeXf = 17;

  // Worksheet substreams first, to know their sizes.
  std::vector<std::string> substreams;
  // This loop also fills the shared strings, so it must be finished before globals() writes or
  // measures the string table.
  for (const auto& sheet : sheets) {
    std::string s;
    biff_record(s, 0x0809, biff_bof(0x0010));
    std::uint32_t max_cols = 0;
    for (const auto& row : sheet.rows) max_cols = std::max<std::uint32_t>(max_cols, static_cast<std::uint32_t>(row.size()));
    std::string dim;
    put32(dim, 0);
    // The upper bounds are one past the last row and column, so the plain counts fit.
    put32(dim, static_cast<std::uint32_t>(sheet.rows.size()));
    put16(dim, 0);
    put16(dim, max_cols);
    put16(dim, 0);
    biff_record(s, 0x0200, dim);
    for (std::size_t r = 0; r < sheet.rows.size(); ++r) {
      for (std::size_t c = 0; c < sheet.rows[r].size(); ++c) {
        const XlsCell& cell = sheet.rows[r][c];
        std::string b;
        put16(b, static_cast<std::uint32_t>(r));
        put16(b, static_cast<std::uint32_t>(c));
        // A NUMBER record under the given cell style.
        auto number = [&](std::uint16_t xf, double value) {
          put16(b, xf);
          std::uint64_t bits;
          // Copies the bit pattern of the double into an integer, so that put64 can write it
          // lowest byte first on any host.
          std::memcpy(&bits, &value, 8);
          put64(b, bits);
          biff_record(s, 0x0203, b);
        };
        // Each branch completes the body begun with row and column. An empty cell matches none of
        // them and its body is dropped.
        if (auto* n = std::get_if<XlsNumber>(&cell)) {
          number(kCellXf, n->value);
        } else if (auto* d = std::get_if<XlsDate>(&cell)) {
          number(kDateXf, d->serial);
        } else if (auto* dt = std::get_if<XlsDateTime>(&cell)) {
          number(kDateTimeXf, dt->serial);
        } else if (auto* i = std::get_if<XlsInt>(&cell)) {
          put16(b, kCellXf);
          // The low two bits are flags, and 2 marks an integer: 5 is stored as 22. The shift is
          // done on the unsigned value, which keeps it defined for negative numbers.
          put32(b, (static_cast<std::uint32_t>(i->value) << 2) | 2);
          biff_record(s, 0x027E, b);
        } else if (auto* t = std::get_if<XlsText>(&cell)) {
          put16(b, kCellXf);
          put32(b, string_index(t->value));
          biff_record(s, 0x00FD, b);
        } else if (auto* flag = std::get_if<XlsBool>(&cell)) {
          put16(b, kCellXf);
          b.push_back(flag->value ? 1 : 0);
          // A zero here says that the byte before it is a boolean and not an error code.
          b.push_back(0);
          biff_record(s, 0x0205, b);
        }
      }
    }
    biff_record(s, 0x000A, "");
    substreams.push_back(std::move(s));
  }

  // Builds the globals from the sheet offsets. An empty list puts 0 in the offset fields; they are
  // four bytes wide either way, so a trial call gives the final size.
  auto globals = [&](const std::vector<std::uint32_t>& offsets) {
    std::string g;
    biff_record(g, 0x0809, biff_bof(0x0005));
    std::string cp;
    put16(cp, 0x04B0);
    biff_record(g, 0x0042, cp);
    std::string dm;
    // Zero selects the 1900 date system, in which serial 45292 is 1 January 2024.
    put16(dm, 0);
    biff_record(g, 0x0022, dm);
    for (int f = 0; f < 4; ++f) {  // FONT records (indexes 0-3; 4 is never used)
      std::string font;
      put16(font, 200);
      put16(font, 0);
      put16(font, 0x7FFF);
      put16(font, 400);
      put16(font, 0);
      font.push_back(0);
      font.push_back(0);
      font.push_back(0);
      font.push_back(0);
      font += biff_string("Arial", true);
      biff_record(g, 0x0031, font);
    }
    for (int x = 0; x < 18; ++x) {
      std::string xf;
      put16(xf, 0);                                                  // font
      put16(xf, x == kDateXf ? 14 : x == kDateTimeXf ? 22 : 0);     // number format
      put16(xf, x < 15 ? 0xFFF5 : 0x0001);       // style XFs, then cell XFs
      xf.append(14, '\0');
      biff_record(g, 0x00E0, xf);
    }
    for (std::size_t i = 0; i < sheets.size(); ++i) {
      std::string bs;
      // The place of the sheet's BOF record, counted from the start of the workbook stream.
      put32(bs, offsets.empty() ? 0 : offsets[i]);
      bs.push_back(0);
      bs.push_back(0);
      bs += biff_string(sheets[i].name, true);
      biff_record(g, 0x0085, bs);
    }
    std::string sst;
    put32(sst, static_cast<std::uint32_t>(strings.size()));
    put32(sst, static_cast<std::uint32_t>(strings.size()));
    for (const auto& s : strings) sst += biff_string(s, false);
    biff_record(g, 0x00FC, sst);
    biff_record(g, 0x000A, "");
    return g;
  };
  // The offsets depend on the size of the globals, which contain the offsets, hence the trial
  // call. With globals of 1000 bytes and sheets of 300 and 200 bytes, the sheets start at 1000 and
  // 1300.
  const std::size_t globals_size = globals({}).size();
  std::vector<std::uint32_t> offsets;
  std::size_t at = globals_size;
  for (const auto& s : substreams) {
    offsets.push_back(static_cast<std::uint32_t>(at));
    at += s.size();
  }
  std::string stream = globals(offsets);
  for (const auto& s : substreams) stream += s;
  return stream;
}

// An OLE2 compound file (version 3, 512-byte sectors) holding one stream
// "Workbook". The stream is padded to 4096 bytes so that it lives in
// ordinary sectors rather than the mini stream.
inline std::string compound_file(std::string stream) {
  if (stream.size() < 4096) stream.resize(4096, '\0');
  // Rounds up to whole sectors: 4097 bytes take 9 sectors and are padded to 4608 bytes.
  const std::size_t stream_sectors = (stream.size() + 511) / 512;
  stream.resize(stream_sectors * 512, '\0');
  const std::uint32_t kFree = 0xFFFFFFFF, kEnd = 0xFFFFFFFE, kFat = 0xFFFFFFFD;
  // Sector 0: FAT; 1..n: stream; n+1: directory.
  const std::uint32_t dir_sector = static_cast<std::uint32_t>(1 + stream_sectors);
  // A FAT sector has 128 entries and the directory sector needs one of them, which leaves at most
  // 126 sectors, or 64512 bytes, for the stream. EXPECT is used because a fatal assertion cannot
  // stand in a function that returns a value.
  EXPECT_LT(dir_sector, 128u) << "fixture too large for one FAT sector";

  std::string header;
  header += std::string("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8);
  header.append(16, '\0');
  put16(header, 0x003E);
  put16(header, 0x0003);
  put16(header, 0xFFFE);
  // Sector sizes as powers of two: 9 for 512 bytes, and 6 for the 64 bytes of mini sectors.
  put16(header, 9);
  put16(header, 6);
  header.append(6, '\0');
  put32(header, 0);
  put32(header, 1);  // FAT sectors
  put32(header, dir_sector);
  put32(header, 0);
  put32(header, 4096);
  put32(header, kEnd);
  put32(header, 0);
  put32(header, kEnd);
  put32(header, 0);
  put32(header, 0);  // DIFAT[0]: the FAT is sector 0
  // The 108 unused slots bring the header to exactly 512 bytes, so that sector 0 starts right
  // behind it.
  for (int i = 1; i < 109; ++i) put32(header, kFree);

  std::string fat;
  put32(fat, kFat);
  // Each entry names the sector that follows in the chain. For the smallest stream, of 8 sectors,
  // entries 1 to 7 hold 2 to 8 and entry 8 ends the chain.
  for (std::size_t s = 1; s <= stream_sectors; ++s)
    put32(fat, s == stream_sectors ? kEnd : static_cast<std::uint32_t>(s + 1));
  put32(fat, kEnd);  // the directory
  while (fat.size() < 512) put32(fat, kFree);

  auto dir_entry = [](const std::string& name, std::uint8_t type, std::uint32_t child, std::uint32_t start,
                      std::uint32_t size) {
    std::string e;
    for (char c : name) put16(e, static_cast<unsigned char>(c));
    e.resize(64, '\0');
    // The length is in bytes and includes the closing zero: "Workbook" gives (8 + 1) * 2 = 18.
    // Names may have up to 31 characters, as the field holds 64 bytes.
    put16(e, name.empty() ? 0 : static_cast<std::uint32_t>((name.size() + 1) * 2));
    e.push_back(static_cast<char>(type));
    e.push_back(1);  // black
    put32(e, 0xFFFFFFFF);
    put32(e, 0xFFFFFFFF);
    put32(e, child);
    e.append(16, '\0');
    put32(e, 0);
    e.append(16, '\0');
    put32(e, start);
    put64(e, size);
    return e;
  };
  std::string dir;
  // The root names entry 1, the workbook, as its child, and has no mini stream to point to. Each
  // entry takes 128 bytes, so the two empty ones at the end fill the sector.
  dir += dir_entry("Root Entry", 5, 1, kEnd, 0);
  dir += dir_entry("Workbook", 2, 0xFFFFFFFF, 1, static_cast<std::uint32_t>(stream.size()));
  dir += dir_entry("", 0, 0xFFFFFFFF, 0, 0);
  dir += dir_entry("", 0, 0xFFFFFFFF, 0, 0);
  return header + fat + stream + dir;
}

inline void write_xls(const std::string& path, const std::vector<XlsSheet>& sheets) {
  test_support::write_file(path, compound_file(biff_workbook(sheets)));
}

}  // namespace tabular_fixtures
