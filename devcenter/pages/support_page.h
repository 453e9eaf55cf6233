// The support address and the support page of the device manager. The address carries the
// machine's state as query pairs (operating system, installed readers, ports, reader data, PC/SC
// test): every value is percent-encoded, so a reader name or a registry text never adds a pair or
// changes the address. The page is a form that posts those pairs to the maker's support server; it
// is made from the template "suprd.tpl" with each name and value written as an HTML attribute.
#pragma once

#include <string>
#include <utility>
#include <vector>

using QueryPairs = std::vector<std::pair<std::string, std::string>>;

// Raw "&NAME=value" items, as the support parameters are appended, as pairs: an item starts at
// an "&" followed by a name of letters, digits and "_" and an "="; any other "&" is part of a value.
QueryPairs SplitQueryItems(const std::string& items);
// "NAME=value&NAME=value" with each value percent-encoded.
std::string EncodeQuery(const QueryPairs& pairs);
// The pairs of an encoded query, decoded.
QueryPairs DecodeQuery(const std::string& query);

// The operating-system items: OSTYPE, OSVERH, OSVERL, OSSP, LAPTOP, ITOUCH and L.
void AppendOsQuery(std::string& items);
// One item per installed software component (the registry part of the component list): its
// HttpName and version text.
void AppendComponentsQuery(std::string& items);
// One item per extra file: the file's name in capitals and its version text.
void AppendFilesQuery(std::string& items);
// The support address: the language file's "DLG_PP_SUPPORT_URL" when it is an http address, else
// the edition's support address; then "?" and the encoded pairs.
std::string BuildSupportPageUrl();
// The edition's version-check address: its "EditionVersionUrl", "?" and the encoded pairs of the
// operating system, the installed components and the extra files.
std::string BuildEditionVersionCheckUrl();

// The texts the page template receives.
struct SupportPageTexts {
    std::string imageFolder, dataWarning, submit, copyright;
};
// The template expanded: "<PICPATH>", "%FORM_URL%" (the address before its "?"), "%FORM_DATA%"
// (one hidden field per pair of the query), "%DATA_WARNING%", "%BUT_SUBMIT%", "%LAB_COPYRIGHT%",
// everywhere they occur; then the accented letters of the texts as named entities.
std::string BuildSupportPage(const std::string& template_, const std::string& url, const SupportPageTexts& texts);
