/*
 * Writes udev rule lines that give a USB identity to a group and to the user at the seat, and
 * reads installed rule lines back into terms to judge whether a line grants an identity.
 * ParseRuleLine splits a line into key, operator and quoted value. GrantOf takes the idVendor and
 * idProduct matches it requires from a line printed by UdevRuleLine, so writing and checking share
 * one form.
 */
#include "app/doctor/udev_rule.h"

#include <cctype>
#include <cstdio>

namespace kiv::doctor {
namespace {

// Compares without regard to case, so a hand-written "0B01" matches "0b01".
bool SameText(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// "ATTRS{x}" matches what "ATTR{x}" does, on the device or a parent.
std::string_view WithoutParents(std::string_view key) {
  // ATTRS{idVendor} and ATTR{idVendor} both give ATTR, and ENV{DEVTYPE} gives ENV.
  return key.substr(0, 5) == "ATTRS" ? std::string_view("ATTR") : key.substr(0, key.find('{'));
}

bool SameKey(std::string_view a, std::string_view b) {
  const std::size_t ba = a.find('{'), bb = b.find('{');
  const std::string_view attrA = ba == std::string_view::npos ? "" : a.substr(ba);
  const std::string_view attrB = bb == std::string_view::npos ? "" : b.substr(bb);
  // Keys are the same when their kinds agree after ATTRS is folded and their brace parts match
  // byte for byte.
  return WithoutParents(a) == WithoutParents(b) && attrA == attrB;
}

}  // namespace

std::string UdevRuleLine(const travox::UsbId& id, const std::string& group) {
  char line[256];
  // %04x prints four lower-case hex digits, so a vid of 0x1209 prints as 1209.
  std::snprintf(line, sizeof line,
                "SUBSYSTEM==\"usb\", ENV{DEVTYPE}==\"usb_device\", ATTR{idVendor}==\"%04x\", "
                "ATTR{idProduct}==\"%04x\", MODE=\"0660\", GROUP=\"",
                id.vid, id.pid);
  // The group is appended rather than formatted into the buffer, so its length is not limited by
  // the buffer's size.
  return line + group + "\", TAG+=\"uaccess\"";
}

std::string UdevRuleText(const std::string& familyPath, const std::vector<travox::UsbId>& ids,
                         const std::string& group) {
  std::string text = "# KivPro: the devices of " + familyPath + " for the user at the seat and the group " + group + ".\n";
  for (const travox::UsbId& id : ids) text += UdevRuleLine(id, group) + "\n";
  return text;
}

std::vector<RuleTerm> ParseRuleLine(std::string_view line) {
  std::vector<RuleTerm> terms;
  std::size_t at = 0;
  const auto blank = [&] {
    while (at < line.size() && (line[at] == ' ' || line[at] == '\t' || line[at] == ',')) ++at;
  };
  blank();
  // A line whose first non-blank character is # holds no terms.
  if (at < line.size() && line[at] == '#') return terms;
  // Commas and blanks between terms are skipped; the first malformed term ends the parse, and the
  // terms before it are kept.
  while (blank(), at < line.size()) {
    RuleTerm t;
    const std::size_t keyStart = at;
    while (at < line.size() && line[at] != '=' && line[at] != '!' && line[at] != '+' && line[at] != '-' &&
           line[at] != ':' && line[at] != ' ' && line[at] != '\t') {
      // A brace part is skipped whole, so an operator character inside ATTR{...} does not end the
      // key; an unclosed brace ends the parse.
      if (line[at] == '{') {
        const std::size_t close = line.find('}', at);
        if (close == std::string_view::npos) return terms;
        at = close;
      }
      ++at;
    }
    t.key = std::string(line.substr(keyStart, at - keyStart));
    while (at < line.size() && (line[at] == ' ' || line[at] == '\t')) ++at;
    // Two-character operators are tried before =, so == is never read as =.
    for (const char* op : {"==", "!=", "+=", "-=", ":=", "="}) {
      if (line.substr(at, std::char_traits<char>::length(op)) == op) {
        t.op = op;
        break;
      }
    }
    if (t.key.empty() || t.op.empty()) return terms;
    at += t.op.size();
    while (at < line.size() && (line[at] == ' ' || line[at] == '\t')) ++at;
    // Only quoted values count, and a value runs to the next quote with no escapes.
    if (at >= line.size() || line[at] != '"') return terms;
    const std::size_t close = line.find('"', at + 1);
    if (close == std::string_view::npos) return terms;
    t.value = std::string(line.substr(at + 1, close - at - 1));
    at = close + 1;
    terms.push_back(std::move(t));
  }
  return terms;
}

RuleGrant GrantOf(const std::vector<RuleTerm>& line, const travox::UsbId& id) {
  RuleGrant grant;
  // The identity is named as the printed rule names it: its idVendor and idProduct
  // matches (on the device, or with ATTRS on it or a parent).
  bool named = true;
  // The required matches are parsed from the printed line with an empty group; only its == terms
  // on id keys, idVendor and idProduct, are kept.
  for (const RuleTerm& want : ParseRuleLine(UdevRuleLine(id, ""))) {
    if (want.op != "==" || want.key.find("{id") == std::string::npos) continue;
    bool found = false;
    // Each required match needs an == term with the same key, with ATTRS allowed, and the same
    // value in any case; a != term does not count.
    for (const RuleTerm& t : line) found = found || (t.op == "==" && SameKey(t.key, want.key) && SameText(t.value, want.value));
    named = named && found;
  }
  if (!named) return grant;
  bool access = false;
  for (const RuleTerm& t : line) {
    // Only assignments of GROUP, MODE or OWNER give access, and GROUP also names the group.
    if (t.key == "GROUP" && t.op != "==" && t.op != "!=") grant.group = t.value, access = true;
    if ((t.key == "MODE" || t.key == "OWNER") && t.op != "==" && t.op != "!=") access = true;
    // TAG+="uaccess" or TAG="uaccess" marks access for the user at the seat.
    if (t.key == "TAG" && (t.op == "+=" || t.op == "=") && t.value == "uaccess") grant.seat = access = true;
  }
  // A line that names the identity but assigns nothing covers nothing.
  grant.covers = access;
  return grant;
}

}  // namespace kiv::doctor
