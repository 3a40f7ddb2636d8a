#pragma once
// A small GraphQL checker for the simulated miner's endpoint: it parses an operation (query or
// mutation, optional name, variable definitions, fields with arguments, inline fragments),
// validates it against the schema of the endpoint (fields, argument and variable types, fragment
// type conditions, leaf and object selections, variables used and declared in ascending order),
// checks the request's variables against their declared types, and projects an answer value onto
// the selection. Header-only so the hub's unit tests can run the same checks.

#include <algorithm>
#include <cctype>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/result.hpp"

namespace velmora::farmsim::braiins {

// One selected field, or an inline fragment when `on` is set.
struct GqlNode {
  std::string name;                                       // field name; empty for a fragment
  std::string on;                                         // fragment type condition
  std::vector<std::pair<std::string, std::string>> args;  // name -> "$var" or an enum literal
  bool has_selection = false;
  std::vector<GqlNode> children;
};

struct GqlOperation {
  std::string kind;                                            // "query" or "mutation"
  std::string name;                                            // may be empty
  std::vector<std::pair<std::string, std::string>> variables;  // name -> type text ("[String!]!")
  std::vector<GqlNode> selection;
};

namespace gql_detail {

class Parser {
 public:
  explicit Parser(std::string_view text) : s_(text) {}

  Result<GqlOperation> Operation() {
    GqlOperation op;
    Skip();
    if (Peek('{')) {
      op.kind = "query";
    } else {
      op.kind = Name();
      if (op.kind != "query" && op.kind != "mutation") return Fail("expected query or mutation");
      Skip();
      if (IsNameStart()) op.name = Name();
      Skip();
      if (Eat('(')) {
        while (!Eat(')')) {
          if (!Eat('$')) return Fail("expected a variable definition");
          std::string var = Name();
          if (var.empty()) return Fail("expected a variable name");
          if (!Eat(':')) return Fail("expected ':' after $" + var);
          auto type = Type();
          if (!type) return Fail(type.error());
          op.variables.emplace_back(var, *type);
          if (AtEnd()) return Fail("unterminated variable definitions");
        }
      }
    }
    auto sel = SelectionSet();
    if (!sel) return Fail(sel.error());
    op.selection = std::move(*sel);
    Skip();
    if (!AtEnd()) return Fail("unexpected text after the operation");
    return op;
  }

 private:
  void Skip() {
    while (i_ < s_.size()) {
      const char ch = s_[i_];
      if (ch == ',' || std::isspace(static_cast<unsigned char>(ch)) != 0) {
        ++i_;
      } else if (ch == '#') {
        while (i_ < s_.size() && s_[i_] != '\n') ++i_;
      } else {
        break;
      }
    }
  }
  bool AtEnd() {
    Skip();
    return i_ >= s_.size();
  }
  bool Peek(char ch) {
    Skip();
    return i_ < s_.size() && s_[i_] == ch;
  }
  bool Eat(char ch) {
    if (!Peek(ch)) return false;
    ++i_;
    return true;
  }
  bool IsNameStart() {
    Skip();
    return i_ < s_.size() &&
           (std::isalpha(static_cast<unsigned char>(s_[i_])) != 0 || s_[i_] == '_');
  }
  std::string Name() {
    if (!IsNameStart()) return "";
    const size_t start = i_;
    while (i_ < s_.size() &&
           (std::isalnum(static_cast<unsigned char>(s_[i_])) != 0 || s_[i_] == '_')) {
      ++i_;
    }
    return std::string(s_.substr(start, i_ - start));
  }
  Result<std::string> Type() {
    std::string out;
    if (Eat('[')) {
      auto inner = Type();
      if (!inner) return inner;
      if (!Eat(']')) return Fail("expected ']' in a type");
      out = "[" + *inner + "]";
    } else {
      out = Name();
      if (out.empty()) return Fail("expected a type name");
    }
    if (Eat('!')) out += "!";
    return out;
  }
  Result<std::vector<GqlNode>> SelectionSet() {
    if (!Eat('{')) return Fail("expected '{'");
    std::vector<GqlNode> nodes;
    while (!Eat('}')) {
      if (AtEnd()) return Fail("unterminated selection");
      GqlNode node;
      if (Peek('.')) {
        if (s_.substr(i_, 3) != "...") return Fail("expected '...'");
        i_ += 3;
        if (Name() != "on") return Fail("only inline fragments with a type condition are known");
        node.on = Name();
        if (node.on.empty()) return Fail("expected a type condition");
        auto sel = SelectionSet();
        if (!sel) return Fail(sel.error());
        node.has_selection = true;
        node.children = std::move(*sel);
      } else {
        node.name = Name();
        if (node.name.empty()) return Fail("expected a field name");
        if (Eat('(')) {
          while (!Eat(')')) {
            std::string arg = Name();
            if (arg.empty()) return Fail("expected an argument name");
            if (!Eat(':')) return Fail("expected ':' after argument " + arg);
            std::string value;
            if (Eat('$')) {
              value = "$" + Name();
            } else {
              value = Name();
            }
            if (value.empty() || value == "$") {
              return Fail("argument " + arg + " takes a variable or an enum value");
            }
            node.args.emplace_back(arg, value);
            if (AtEnd()) return Fail("unterminated arguments");
          }
        }
        if (Peek('{')) {
          auto sel = SelectionSet();
          if (!sel) return Fail(sel.error());
          node.has_selection = true;
          node.children = std::move(*sel);
        }
      }
      nodes.push_back(std::move(node));
    }
    return nodes;
  }

  std::string_view s_;
  size_t i_ = 0;
};

inline std::string NamedType(std::string_view type) {
  std::string out;
  for (char ch : type) {
    if (ch != '[' && ch != ']' && ch != '!') out += ch;
  }
  return out;
}

}  // namespace gql_detail

// Parses one operation.
inline Result<GqlOperation> ParseGraphQL(std::string_view text) {
  return gql_detail::Parser(text).Operation();
}

// A field of an object type: its type ("String", "[Temperature]") and arguments (name -> type).
struct GqlField {
  std::string type;
  std::map<std::string, std::string> args;
};

struct GqlSchema {
  std::map<std::string, std::map<std::string, GqlField>> objects;
  std::map<std::string, std::set<std::string>> unions;
  std::map<std::string, std::set<std::string>> enums;
  std::map<std::string, std::map<std::string, std::string>> inputs;  // every field required
  std::set<std::string> scalars{"String", "ID", "Boolean", "Int", "Float", "Void"};

  [[nodiscard]] bool IsLeaf(const std::string& t) const {
    return scalars.count(t) != 0 || enums.count(t) != 0;
  }
};

namespace gql_detail {

struct Checker {
  const GqlSchema& schema;
  const GqlOperation& op;
  std::set<std::string> used;

  Status Selection(const std::string& type, const std::vector<GqlNode>& nodes) {
    for (const GqlNode& n : nodes) {
      if (!n.on.empty()) {
        const bool applies =
            n.on == type || (schema.unions.count(type) != 0 && schema.unions.at(type).count(n.on));
        if (!applies) return Fail("fragment on " + n.on + " cannot apply to " + type);
        if (schema.objects.count(n.on) == 0) return Fail("unknown type " + n.on);
        if (auto st = Selection(n.on, n.children); !st) return st;
        continue;
      }
      if (n.name == "__typename") {
        if (!n.args.empty() || n.has_selection) return Fail("__typename takes no arguments");
        continue;
      }
      auto obj = schema.objects.find(type);
      if (obj == schema.objects.end()) {
        return Fail("field " + n.name + " needs a fragment on " + type);
      }
      auto field = obj->second.find(n.name);
      if (field == obj->second.end()) return Fail("type " + type + " has no field " + n.name);
      if (auto st = Arguments(type + "." + n.name, field->second, n); !st) return st;
      const std::string named = NamedType(field->second.type);
      if (schema.IsLeaf(named)) {
        if (n.has_selection) return Fail(type + "." + n.name + " is a leaf and takes no selection");
      } else {
        if (!n.has_selection || n.children.empty()) {
          return Fail(type + "." + n.name + " needs a selection");
        }
        if (auto st = Selection(named, n.children); !st) return st;
      }
    }
    return Ok();
  }

  Status Arguments(const std::string& where, const GqlField& field, const GqlNode& n) {
    std::set<std::string> given;
    for (const auto& [arg, value] : n.args) {
      auto def = field.args.find(arg);
      if (def == field.args.end()) return Fail(where + " has no argument " + arg);
      if (!given.insert(arg).second) return Fail(where + ": argument " + arg + " given twice");
      if (value[0] == '$') {
        const std::string var = value.substr(1);
        auto declared = std::find_if(op.variables.begin(), op.variables.end(),
                                     [&](const auto& v) { return v.first == var; });
        if (declared == op.variables.end()) return Fail("variable $" + var + " is not declared");
        if (declared->second != def->second) {
          return Fail("variable $" + var + " of type " + declared->second + " given to " + where +
                      "(" + arg + ": " + def->second + ")");
        }
        used.insert(var);
      } else {
        auto e = schema.enums.find(NamedType(def->second));
        if (e == schema.enums.end() || e->second.count(value) == 0) {
          return Fail(where + "(" + arg + "): " + value + " is not a value of " + def->second);
        }
      }
    }
    for (const auto& [arg, type] : field.args) {
      if (!type.empty() && type.back() == '!' && given.count(arg) == 0) {
        return Fail(where + " needs argument " + arg);
      }
    }
    return Ok();
  }
};

inline Status CheckValue(const GqlSchema& schema, std::string_view type, const nlohmann::json& v,
                         const std::string& where) {
  if (!type.empty() && type.back() == '!') {
    if (v.is_null()) return Fail(where + " must not be null");
    type.remove_suffix(1);
  }
  if (v.is_null()) return Ok();
  if (type.front() == '[') {
    if (!v.is_array()) return Fail(where + " must be a list");
    for (const auto& e : v) {
      if (auto st = CheckValue(schema, type.substr(1, type.size() - 2), e, where + "[]"); !st) {
        return st;
      }
    }
    return Ok();
  }
  const std::string t(type);
  bool ok = true;
  if (t == "String") {
    ok = v.is_string();
  } else if (t == "ID") {
    ok = v.is_string() || v.is_number_integer();
  } else if (t == "Boolean") {
    ok = v.is_boolean();
  } else if (t == "Int") {
    ok = v.is_number_integer();
  } else if (t == "Float") {
    ok = v.is_number();
  } else if (auto in = schema.inputs.find(t); in != schema.inputs.end()) {
    if (!v.is_object()) return Fail(where + " must be an object of " + t);
    for (const auto& [key, value] : v.items()) {
      if (in->second.count(key) == 0) return Fail(where + " has unknown key " + key);
    }
    for (const auto& [key, ftype] : in->second) {
      if (!v.contains(key)) return Fail(where + " lacks key " + key);
      if (auto st = CheckValue(schema, ftype, v.at(key), where + "." + key); !st) return st;
    }
  } else if (auto e = schema.enums.find(t); e != schema.enums.end()) {
    ok = v.is_string() && e->second.count(v.get<std::string>()) != 0;
  } else {
    return Fail(where + " has unknown type " + t);
  }
  if (!ok) return Fail(where + " is not a " + t);
  return Ok();
}

}  // namespace gql_detail

// Validates `op` against `schema` and the request's `variables` (null when none were sent).
inline Status CheckGraphQL(const GqlSchema& schema, const GqlOperation& op,
                           const nlohmann::json& variables) {
  std::vector<std::string> names;
  for (const auto& [name, type] : op.variables) {
    if (std::find(names.begin(), names.end(), name) != names.end()) {
      return Fail("variable $" + name + " declared twice");
    }
    names.push_back(name);
  }
  if (!std::is_sorted(names.begin(), names.end())) {
    return Fail("variables are not declared in ascending order of name");
  }
  gql_detail::Checker checker{schema, op, {}};
  const std::string root = op.kind == "query" ? "Query" : "Mutation";
  if (auto st = checker.Selection(root, op.selection); !st) return st;
  for (const auto& name : names) {
    if (checker.used.count(name) == 0) return Fail("variable $" + name + " is never used");
  }
  if (!variables.is_null() && !variables.is_object()) return Fail("variables must be an object");
  if (variables.is_object()) {
    for (const auto& [key, value] : variables.items()) {
      if (std::find(names.begin(), names.end(), key) == names.end()) {
        return Fail("variable " + key + " is not declared");
      }
    }
  }
  for (const auto& [name, type] : op.variables) {
    const nlohmann::json value =
        variables.is_object() && variables.contains(name) ? variables.at(name) : nlohmann::json();
    if (auto st = gql_detail::CheckValue(schema, type, value, "$" + name); !st) return st;
  }
  return Ok();
}

// The answer for `nodes` taken from `value`: each selected field's value, lists element by
// element, a fragment's fields only when the value's "__typename" is its type (or the value
// carries none), "__typename" from the value or else `type`.
inline nlohmann::json ProjectGraphQL(const GqlSchema& schema, const std::string& type,
                                     const std::vector<GqlNode>& nodes,
                                     const nlohmann::json& value) {
  nlohmann::json out = nlohmann::json::object();
  if (!value.is_object()) return out;
  const std::string actual = value.value("__typename", type);
  for (const GqlNode& n : nodes) {
    if (!n.on.empty()) {
      if (n.on != actual) continue;
      nlohmann::json part = ProjectGraphQL(schema, n.on, n.children, value);
      for (auto& [k, v] : part.items()) out[k] = v;
      continue;
    }
    if (n.name == "__typename") {
      out["__typename"] = actual;
      continue;
    }
    const nlohmann::json v = value.contains(n.name) ? value.at(n.name) : nlohmann::json();
    std::string child;
    if (auto obj = schema.objects.find(actual); obj != schema.objects.end()) {
      if (auto f = obj->second.find(n.name); f != obj->second.end()) {
        child = gql_detail::NamedType(f->second.type);
      }
    }
    if (!n.has_selection || v.is_null()) {
      out[n.name] = v;
    } else if (v.is_array()) {
      nlohmann::json list = nlohmann::json::array();
      for (const auto& e : v) list.push_back(ProjectGraphQL(schema, child, n.children, e));
      out[n.name] = std::move(list);
    } else {
      out[n.name] = ProjectGraphQL(schema, child, n.children, v);
    }
  }
  return out;
}

// The value given to argument `arg` of the first field called `field` anywhere in the
// selection: a variable's value from `variables`, or an enum literal as a text.
inline nlohmann::json GraphQLArgument(const std::vector<GqlNode>& nodes, std::string_view field,
                                      std::string_view arg, const nlohmann::json& variables) {
  for (const GqlNode& n : nodes) {
    if (n.name == field) {
      for (const auto& [name, value] : n.args) {
        if (name != arg) continue;
        if (value[0] != '$') return value;
        const std::string var = value.substr(1);
        if (variables.is_object() && variables.contains(var)) return variables.at(var);
        return nullptr;
      }
    }
    nlohmann::json found = GraphQLArgument(n.children, field, arg, variables);
    if (!found.is_null()) return found;
  }
  return nullptr;
}

// True when the selection holds the field path `path` ("bos.network.setDhcp"), looking through
// fragments.
inline bool HasGraphQLField(const std::vector<GqlNode>& nodes, std::string_view path) {
  const size_t dot = path.find('.');
  const std::string_view head = path.substr(0, dot);
  for (const GqlNode& n : nodes) {
    if (!n.on.empty()) {
      if (HasGraphQLField(n.children, path)) return true;
      continue;
    }
    if (n.name != head) continue;
    if (dot == std::string_view::npos) return true;
    if (HasGraphQLField(n.children, path.substr(dot + 1))) return true;
  }
  return false;
}

}  // namespace velmora::farmsim::braiins
