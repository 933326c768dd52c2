// The limits table against the README's Limits section: the table of
// variables and the table of fixed bounds hold every row of the limits table,
// with the same default or value, and nothing else.
#include "vesk/proxy/limits/limits_table.hpp"

#include "vesk/proxy/cli/limits_env.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace vesk::proxy {
namespace {

// Compares the limits table in the code with the README, so that neither can change alone. The
// helpers read the README as text: they find the Limits section, pick the table with a given head
// row and cut its rows into trimmed cells. Two tests then match those rows with the table, one for
// limits set by a variable and one for fixed bounds. The other tests check the table itself,
// including rules the README tests lean on.
std::string trim(std::string_view text) {
    const auto first = text.find_first_not_of(' ');
    // An all-space cell has no first character to cut from and becomes an empty string. Past this
    // point `last` is sure to be found.
    if (first == std::string_view::npos)
        return {};
    const auto last = text.find_last_not_of(' ');
    return std::string(text.substr(first, last - first + 1));
}

// The cells of a Markdown table row, or nothing for a line that is not one.
std::vector<std::string> cells(const std::string& line) {
    std::vector<std::string> out;
    if (line.size() < 2 || line.front() != '|' || line.back() != '|')
        return out;
    // Starts after the leading bar, and each later bar closes a cell: "| a | b |" gives "a" and
    // "b", with no empty cell at either end.
    std::size_t begin = 1;
    for (std::size_t bar = line.find('|', begin); bar != std::string::npos;
         bar = line.find('|', begin)) {
        out.push_back(trim(std::string_view(line).substr(begin, bar - begin)));
        begin = bar + 1;
    }
    return out;
}

std::string unquoted(const std::string& cell) {
    // The size check keeps a lone backtick from counting as both the opening and the closing
    // quote.
    if (cell.size() >= 2 && cell.front() == '`' && cell.back() == '`')
        return cell.substr(1, cell.size() - 2);
    return cell;
}

// The body rows of the first table in the README's Limits section whose head
// row is `head`.
std::vector<std::vector<std::string>> readme_table(const std::vector<std::string>& head) {
    std::ifstream file(VESK_README_PATH);
    // A file that cannot be opened does not stop the function; it yields no rows, and the check at
    // the end fails too.
    EXPECT_TRUE(file) << VESK_README_PATH;
    std::vector<std::vector<std::string>> rows;
    bool in_limits = false;
    bool in_table = false;
    for (std::string line; std::getline(file, line);) {
        // "### " does not match this prefix, so subsections stay inside Limits; the next "## "
        // heading ends the search.
        if (line.rfind("## ", 0) == 0) {
            if (in_limits)
                break;
            in_limits = line == "## Limits";
            continue;
        }
        if (!in_limits)
            continue;
        const auto row = cells(line);
        if (in_table) {
            // The first line that is not a row ends the table, so later tables in the section are
            // never mixed in.
            if (row.empty())
                break;
            // Leaves out the rule of dashes under the head row.
            if (row.front().rfind("---", 0) != 0)
                rows.push_back(row);
        } else if (row == head) {
            in_table = true;
        }
    }
    EXPECT_TRUE(in_table) << "no table headed " << head.front() << " in the Limits section";
    return rows;
}

TEST(LimitsTable, NamesAreUniqueAndEveryRowSaysWhereItApplies) {
    std::set<std::string_view> names;
    for (const LimitEntry& e : limits_table()) {
        EXPECT_TRUE(names.insert(e.name).second) << e.name;
        EXPECT_FALSE(e.unit.empty()) << e.name;
        EXPECT_FALSE(e.applies.empty()) << e.name;
        // The fixed-bounds test dereferences the value of each row without a variable, and relies
        // on this.
        EXPECT_TRUE(e.value.has_value() || !e.variable.empty()) << e.name;
    }
}

TEST(LimitsTable, SettableRowsAreTheVariablesReadInTheirOrder) {
    std::vector<std::string_view> variables;
    for (const LimitEntry& e : limits_table()) {
        if (!e.variable.empty())
            variables.push_back(e.variable);
    }
    // Compared as vectors, so a variable out of order fails just as a missing one does.
    EXPECT_EQ(variables, std::vector<std::string_view>(std::begin(limit_variables),
                                                       std::end(limit_variables)));
}

// The README's Default column starts with the default's digits; a default
// derived at start-up is told in words.
TEST(LimitsTable, ReadmeVariablesMatchTheTable) {
    std::map<std::string, std::string> readme;
    for (const auto& row : readme_table({"Variable", "Default", "When it is reached"})) {
        // Must be an ASSERT: the cells are indexed right below.
        ASSERT_EQ(row.size(), 3u);
        EXPECT_TRUE(readme.emplace(unquoted(row[0]), row[1]).second) << row[0] << " twice";
    }
    std::size_t settable = 0;
    for (const LimitEntry& e : limits_table()) {
        if (e.variable.empty())
            continue;
        ++settable;
        const auto it = readme.find(std::string(e.variable));
        if (it == readme.end()) {
            ADD_FAILURE() << e.variable << " is missing from the README";
            continue;
        }
        const std::string& cell = it->second;
        // "30 seconds" gives "30", a cell of digits alone is taken whole, and one that starts with
        // a word gives "".
        const std::string digits = cell.substr(0, cell.find_first_not_of("0123456789"));
        if (e.value)
            EXPECT_EQ(digits, std::to_string(*e.value)) << e.variable << ": " << cell;
        else
            EXPECT_TRUE(digits.empty()) << e.variable << ": " << cell;
    }
    // Each table variable was looked up above, so a larger README count means a row with no
    // counterpart.
    EXPECT_EQ(readme.size(), settable) << "the README lists a variable the table lacks";
}

TEST(LimitsTable, ReadmeFixedBoundsMatchTheTable) {
    std::vector<std::vector<std::string>> expected;
    for (const LimitEntry& e : limits_table()) {
        // The README cells are compared as written here, without unquoted(), so the name gets its
        // backticks.
        if (e.variable.empty())
            expected.push_back({"`" + std::string(e.name) + "`", std::to_string(*e.value),
                                std::string(e.unit), std::string(e.applies)});
    }
    const auto readme = readme_table({"Bound", "Value", "Unit", "Where it applies"});
    // Runs to the longer list so that surplus rows on either side are reported. Rows are matched
    // by position, so one inserted in the middle also fails those after it.
    for (std::size_t i = 0; i < std::max(expected.size(), readme.size()); ++i) {
        if (i >= readme.size())
            ADD_FAILURE() << expected[i][0] << " is missing from the README";
        else if (i >= expected.size())
            ADD_FAILURE() << readme[i].front() << " is in the README, not in the table";
        else
            EXPECT_EQ(readme[i], expected[i]) << "row " << i + 1;
    }
}

}  // namespace
}  // namespace vesk::proxy
