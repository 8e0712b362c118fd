// A monitor message's fields as text, by field name, through the protobuf
// reflection of the generated classes: the mapping tests list the expected
// value of every field of a message in one table. Numbers print in
// decimal (floats with up to 9 significant digits), booleans as true or
// false, enums as their number, text as its UTF-8 bytes, and a repeated
// field as its elements joined by ",". A field that is not on the wire
// (proto3: it holds its default) reads as "-" when singular, "" when
// repeated and empty.
#pragma once

#include <string>

#include <google/protobuf/message.h>

std::string monitorField(const google::protobuf::Message& message, const std::string& name);
