// json.h
// The project's JSON module, one include for its callers:
//   value.h     the mutable value tree (Value, Object, Member)
//   document.h  the read-only document parsed from text (Document, Node, Field)
//   record.h    reading a record's fields from a Value
//   raw_text.h  checking, compacting and re-indenting text without re-encoding
//   writer.h    the streaming Writer, for records and for either tree
#pragma once

#include "json/common.h"
#include "json/document.h"
#include "json/raw_text.h"
#include "json/record.h"
#include "json/value.h"
#include "json/writer.h"
