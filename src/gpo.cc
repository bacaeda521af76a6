/*
 * Connects each GpoData accessor to its stored field through the entity_fields.h helpers, passing
 * PolicyData, this object, the member binding that field's record and the field name.
 */
#include "gpo.h"

#include "entity_fields.h"

namespace ostrel {

void GpoData::setName(const char* name) { fields::setText(PolicyData, this, &_Name, "gponame", name); }
void GpoData::setDesc(const char* desc) { fields::setText(PolicyData, this, &_Desc, "gpodesc", desc); }
void GpoData::setGpoValue(bool value) { fields::setBool(PolicyData, this, &_GpoDefault, "gpodefault", value); }
void GpoData::setAllowed(const std::vector<uuid>& groups) {
  fields::setIdList(PolicyData, this, &_Allowed, "gpoallowed", groups);
}

const char* GpoData::getName() { return fields::getText(PolicyData, this, &_Name, "gponame"); }
const char* GpoData::getDesc() { return fields::getText(PolicyData, this, &_Desc, "gpodesc"); }
bool GpoData::getGpoValue() { return fields::getBool(PolicyData, this, &_GpoDefault, "gpodefault"); }

// Looks the list up without creating it; when no list exists, appendIds adds nothing to out.
void GpoData::getAlowed(std::vector<uuid>& out) {
  fields::appendIds(fields::findIdList(PolicyData, this, &_Allowed, "gpoallowed"), out);
}

}  // namespace ostrel
