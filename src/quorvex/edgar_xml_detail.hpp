#pragma once
// XML helpers shared by the EDGAR readers (XBRL, ownership, 13F-HR): elements and attributes are
// matched by their local name, whatever prefix or namespace the filer chose.
#include <pugixml.hpp>

#include <string_view>

namespace quorvex::edgar::detail {

inline std::string_view localName(std::string_view qname) {
  auto colon = qname.rfind(':');
  return colon == std::string_view::npos ? qname : qname.substr(colon + 1);
}

inline bool isNamed(const pugi::xml_node& node, std::string_view local) {
  return node.type() == pugi::node_element && localName(node.name()) == local;
}

// The first child element of that local name, or a null node.
inline pugi::xml_node childNamed(const pugi::xml_node& node, std::string_view local) {
  for (auto c : node.children()) {
    if (isNamed(c, local)) return c;
  }
  return {};
}

// The value of the attribute of that local name, or empty.
inline std::string_view attr(const pugi::xml_node& node, std::string_view local) {
  for (auto a : node.attributes()) {
    if (localName(a.name()) == local) return a.value();
  }
  return {};
}

}  // namespace quorvex::edgar::detail
