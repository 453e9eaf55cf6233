// Outside text (merchant texts, reader names, registry texts) written into the device manager's
// pages as HTML text or attribute value: markup characters as references, control characters,
// which have no place in a page, as "?".
#pragma once

#include <string>
#include <string_view>

std::string HtmlText(std::string_view text);
