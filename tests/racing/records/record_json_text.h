// Small helpers for record tests: JSON text in, JSON text out, in memory.
#pragma once

#include <string>

#include <gtest/gtest.h>

#include "racing/records/writable_race_structure.h"

namespace recordtest {

// Parses standard JSON text; fails the test when it does not parse.
inline tqRacing::JsonDocument parseJson(const std::wstring& text) {
    tqRacing::JsonDocument doc;
    doc.Parse<rapidjson::kParseFullPrecisionFlag>(text.c_str());
    EXPECT_FALSE(doc.HasParseError()) << "test JSON does not parse";
    return doc;
}

// The record's pretty JSON text as its writer produces it.
inline std::wstring toJsonText(const tqRacing::WritableRaceStructure& record) {
    tqRacing::JsonStringBuffer buffer;
    tqRacing::JsonWriter writer(buffer);
    writer.SetIndent(' ', 4);
    record.writeToJson(writer);
    return buffer.GetString();
}

template <class R>
R readFromText(const std::wstring& text) {
    R record;
    record.readFromJson(parseJson(text));
    return record;
}

}  // namespace recordtest
