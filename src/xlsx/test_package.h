// Tiny xlsx packages for the tests, benchmark and fuzz target: a workbook with the given sheets,
// its relationships, and optional shared strings and styles.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "zip/test_zip.h"

namespace kiv::xlsx::testing {

using zip::testing::make_zip;
using zip::testing::ZipItem;

inline std::string wrap_sheet(const std::string& inner) {
    return "<?xml version=\"1.0\"?><worksheet xmlns=\"m\" xmlns:r=\"r\">" + inner + "</worksheet>";
}

inline std::string rels_xml(const std::string& body) {
    return "<?xml version=\"1.0\"?><Relationships xmlns=\"p\">" + body + "</Relationships>";
}

struct Book {
    std::vector<std::string> sheets;  // worksheet XML, stored as xl/worksheets/sheet{n}.xml
    std::string shared_strings;       // whole part, or empty for none
    std::string styles;               // whole part, or empty for none
    std::string workbook_pr;          // e.g. <workbookPr date1904="1"/>
    std::vector<ZipItem> extra;
};

inline std::vector<ZipItem> book_items(const Book& b) {
    std::string sheets, rels;
    for (std::size_t i = 0; i < b.sheets.size(); ++i) {
        std::string n = std::to_string(i + 1);
        sheets += "<sheet name=\"S" + n + "\" sheetId=\"" + n + "\" r:id=\"rId" + n + "\"/>";
        rels += "<Relationship Id=\"rId" + n + "\" Type=\"x/worksheet\" Target=\"worksheets/sheet" +
                n + ".xml\"/>";
    }
    if (!b.shared_strings.empty())
        rels += "<Relationship Id=\"ss\" Type=\"x/sharedStrings\" Target=\"sharedStrings.xml\"/>";
    if (!b.styles.empty())
        rels += "<Relationship Id=\"st\" Type=\"x/styles\" Target=\"styles.xml\"/>";
    std::vector<ZipItem> items = {
        {"_rels/.rels", rels_xml("<Relationship Id=\"1\" Type=\"x/officeDocument\" "
                                 "Target=\"xl/workbook.xml\"/>")},
        {"xl/workbook.xml", "<?xml version=\"1.0\"?><workbook xmlns:r=\"r\">" + b.workbook_pr +
                                "<sheets>" + sheets + "</sheets></workbook>"},
        {"xl/_rels/workbook.xml.rels", rels_xml(rels)},
    };
    for (std::size_t i = 0; i < b.sheets.size(); ++i)
        items.push_back({"xl/worksheets/sheet" + std::to_string(i + 1) + ".xml", b.sheets[i]});
    if (!b.shared_strings.empty()) items.push_back({"xl/sharedStrings.xml", b.shared_strings});
    if (!b.styles.empty()) items.push_back({"xl/styles.xml", b.styles});
    for (const ZipItem& e : b.extra) items.push_back(e);
    return items;
}

inline std::string make_book(const Book& b) {
    return make_zip(book_items(b));
}

// A sheetData of n rows, each with its number in column A.
inline std::string numbered_rows(std::uint64_t n) {
    std::string s = "<sheetData>";
    for (std::uint64_t i = 1; i <= n; ++i)
        s += "<row r=\"" + std::to_string(i) + "\"><c><v>" + std::to_string(i) + "</v></c></row>";
    return s + "</sheetData>";
}

}  // namespace kiv::xlsx::testing
