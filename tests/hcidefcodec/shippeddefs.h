#pragma once
// The shipped definition files as text, and the mirror databases the round-trip
// properties encode events with: every event of a file as a command of its own
// (opcode = event code), after the file's sections.
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "codectestsupport.h"
#include "shippeddefinitions.h"

namespace codectest {

using testenv::ShippedDefinitionText;

inline bool StartsWith(const std::string& line, const char* word) {
  const size_t first = line.find_first_not_of(" \t");
  return first != std::string::npos && line.compare(first, std::char_traits<char>::length(word), word) == 0;
}

inline std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The sections (commands and shared enumerations) and the event blocks.
inline void SplitShipped(const std::string& text, std::string* sections, std::vector<std::string>* events) {
  bool in_events = false;
  for (const std::string& line : Lines(text)) {
    if (line.rfind("EVENT ", 0) == 0) {
      in_events = true;
      events->push_back("");
    }
    if (!in_events)
      *sections += line + "\n";
    else
      events->back() += line + "\n";
  }
}

// Events that carry another packet (return parameters, a command, an LMP PDU,
// a HID report, ...) have no parameters of their own to generate; the HCI
// ones are checked with the commands.
inline bool IsAggregate(const std::string& block) {
  for (const char* word : {"RETURN_PARAMETERS;", "HCI_COMMAND_PACKET;", "DIAG_HCI_COMMAND_OR_EVENT;", "LMP_MESSAGE;",
                           "HID_REPORT;", "CODE_SEGMENTS;"})
    if (block.find(word) != std::string::npos) return true;
  return false;
}

inline bool HasAggregate(const List_t<HCIParamInfo_t>& params) {
  for (int32 i = 0; i < params.CountItems(); i++)
    if (IsAggregateType(params.ItemAt(i)->Type())) return true;
  return false;
}

// Every event as a command of the same name in a section no file uses, so that
// event codes (which may exceed a command number, or repeat one of the file's
// opcodes) do not matter: look the mirror up by name.
inline std::string EventMirrorText(const std::string& shipped) {
  std::string sections;
  std::vector<std::string> events;
  SplitShipped(shipped, &sections, &events);
  std::string text = sections + "SECTION \"Shipped Events\" 0x3E\n{\n";
  int index = 0;
  for (const std::string& block : events) {
    if (IsAggregate(block)) continue;
    // An event may repeat a name under different conditions (the LE
    // subevents); a command may not, so the repeats get a suffix.
    std::set<std::string> names;
    const size_t name_end = block.find('"', block.find('"') + 1);
    const size_t line_end = block.find('\n');
    std::string command = "COMMAND " + block.substr(6, name_end - 5) + " " + std::to_string(index++) +
                          block.substr(line_end);
    for (const std::string& line : Lines(command)) {
      std::string out = line;
      if (StartsWith(line, "PARAM \"")) {
        const size_t open = line.find('"');
        const size_t close = line.find('"', open + 1);
        const std::string name = line.substr(open + 1, close - open - 1);
        std::string unique = name;
        for (int n = 2; names.count(unique); n++) unique = name + "#" + std::to_string(n);
        names.insert(unique);
        out = line.substr(0, open + 1) + unique + line.substr(close);
      }
      text += out + "\n";
    }
  }
  return text + "}\n";
}

// The decoded fields of an event as a request for its mirror command: a name
// the event repeats goes to the first of its suffixed copies whose condition
// holds.
inline BTProtocolContainer_t EventFromFields(const std::vector<Field_t>& fields, const HCICommandInfo_t* mirror) {
  BTProtocolContainer_t request;
  BTProtocolContainer_t unsent;
  std::set<const HCIParamInfo_t*> taken;
  g_generated_values.clear();
  g_building = &request;
  g_unsent = &unsent;
  for (const Field_t& field : fields) {
    if (field.name == "event") continue;
    const HCIParamInfo_t* param = nullptr;
    for (int32 i = 0; i < mirror->CountParams() && param == nullptr; i++) {
      const HCIParamInfo_t* candidate = mirror->ParamAt(i);
      const std::string name = candidate->Name();
      if (taken.count(candidate) || name.substr(0, name.find('#')) != field.name) continue;
      if (ConditionsHold(*candidate)) param = candidate;
    }
    if (param == nullptr || param->BinaryMessageOnly()) continue;
    taken.insert(param);
    BTProtocolContainer_t& target = param->NotInBinaryMessage() ? unsent : request;
    if (field.count == 0)
      target.AddStringParameter(param->Name(), field.text.c_str());
    else
      target.AddIntParameter(param->Name(), field.value, field.is_signed);
  }
  AddUnsentRuleInputs(mirror->Params(), unsent, request);
  return request;
}

}  // namespace codectest
