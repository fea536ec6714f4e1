// A folder listing as an XML document read back: the names of its folders
// and files (entities resolved), whether it has the parent-folder line, and
// its entries (anything that is none of these counts as a thousand).
#pragma once

#include <tinyxml2.h>

#include <set>
#include <string>

namespace qxtest {

struct Listed {
  std::set<std::string> folders, files;
  bool parent = false;
  bool parsed = false;
  int entries = 0;
};

inline Listed parse_listing(const std::string &xml) {
  Listed out;
  tinyxml2::XMLDocument doc;
  if (doc.Parse(xml.c_str(), xml.size()) != tinyxml2::XML_SUCCESS) return out;
  const tinyxml2::XMLElement *top = doc.FirstChildElement("folder-listing");
  if (top == nullptr) return out;
  out.parsed = true;
  for (const tinyxml2::XMLElement *e = top->FirstChildElement(); e != nullptr; e = e->NextSiblingElement()) {
    const std::string tag = e->Name();
    const char *name = e->Attribute("name");
    if (tag == "parent-folder") {
      out.parent = true;
    } else if (tag == "folder" && name != nullptr) {
      out.folders.insert(name);
      ++out.entries;
    } else if (tag == "file" && name != nullptr) {
      out.files.insert(name);
      ++out.entries;
    } else {
      out.entries += 1000;
    }
  }
  return out;
}

}  // namespace qxtest
