/*
 * Turns an XMP packet into typed metadata fields in two passes. A first scan measures how deeply
 * the tags nest, and only text within the limit reaches the recursive XML parser and the recursive
 * element search. The description elements found are then asked for a fixed set of properties,
 * each converted according to the type of its target field. Packets that are too deep or malformed
 * keep their raw text but change none of those fields.
 */
#include "files/Exif.h"

#include <rapidxml/rapidxml.hpp>

#include <charconv>
#include <cstring>
#include <string_view>
#include <vector>

namespace libkavro {

namespace {
// The deepest element nesting of `text`, read from its tags (quoted attribute values, comments and
// CDATA sections skipped). Where it misreads malformed text it counts too deep, never too shallow,
// so it safely bounds the XML parser's recursion.
int nestingDepth(std::string_view text) {
    const auto skipPast = [&text](size_t from, std::string_view end) {
        const auto found = text.find(end, from);
        return found == std::string_view::npos ? text.size() : found + end.size();
    };
    int depth = 0, deepest = 0;
    // For `<a><b/></a>` the depth goes 1, 2, 1, 0 and the result is 2. An unfinished tag, comment
    // or section moves `at` to the end of the text, which ends the loop.
    for (size_t at = text.find('<'); at < text.size(); at = text.find('<', at)) {
        const auto rest = text.substr(at);
        if (rest.starts_with("<!--")) {
            at = skipPast(at + 4, "-->");
        } else if (rest.starts_with("<![CDATA[")) {
            at = skipPast(at + 9, "]]>");
        } else if (rest.starts_with("<?") || rest.starts_with("<!")) {
            at = skipPast(at + 2, ">");
        } else if (rest.starts_with("</")) {
            --depth;
            at = skipPast(at + 2, ">");
        } else {
            deepest = std::max(deepest, ++depth);
            // A '>' inside a quoted value does not end the tag, and the other kind of quote is
            // plain text there.
            char quote = 0;
            size_t end = at + 1;
            for (; end < text.size(); ++end) {
                const char c = text[end];
                if (quote) {
                    if (c == quote) quote = 0;
                } else if (c == '"' || c == '\'') {
                    quote = c;
                } else if (c == '>') {
                    break;
                }
            }
            // An empty element has already counted towards `deepest`; it has no closing tag to
            // lower the depth again.
            if (end < text.size() && text[end - 1] == '/') --depth;
            at = end;
        }
    }
    return deepest;
}

// Every element named `name`, depth first (children before following siblings). The depth is
// bounded by the caller's check of the text.
void findElements(rapidxml::xml_node<char>* node, const char* name, std::vector<rapidxml::xml_node<char>*>& found) {
    for (auto* child = node->first_node(); child; child = child->next_sibling()) {
        if (child->type() != rapidxml::node_element) continue;
        // The prefix is compared as literal text. A match is searched too, so nested descriptions
        // are also found.
        if (std::strcmp(child->name(), name) == 0) found.push_back(child);
        findElements(child, name, found);
    }
}
} // namespace

const std::string defaultXmpPacket =
    std::string("<?xpacket begin=\"abc\" id=\"W5M0MpCehiHzreSzNTczkc9d\"?>") +
    "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\" x:xmptk=\"Adobe XMP Core 5.6-c011 79.156380, "
    "2014/05/21-23:38:37\">" +
    "<rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">" +
    "<rdf:Description rdf:about=\"Kavro Camera AG\" xmlns:xmp=\"http://ns.adobe.com/xap/1.0/\""
    " xmp:Rating=\"0\" />" +
    "</rdf:RDF></x:xmpmeta><?xpacket end=\"w\"?>";

// The whole trimmed text must be one decimal int: " 5\n" gives 5, while "5.0", "+5", blank text
// and values beyond int give nothing.
std::optional<int> parseInt(std::string text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    const auto last = text.find_last_not_of(" \t\r\n");
    if (first == std::string::npos) return std::nullopt;
    int value = 0;
    const char* begin = text.data() + first;
    const char* end = text.data() + last + 1;
    const auto [stop, error] = std::from_chars(begin, end, value);
    if (error != std::errc() || stop != end) return std::nullopt;
    return value;
}

// An attribute wins over a child element of the same name. Null means neither exists; a property
// present but empty gives an empty string.
const char* getXmpTagValue(rapidxml::xml_node<char>* node, const std::string& name) {
    if (auto* attribute = node->first_attribute(name.c_str(), name.size())) return attribute->value();
    if (auto* child = node->first_node(name.c_str(), name.size())) return child->value();
    return nullptr;
}

void getXmlAttributeValue(rapidxml::xml_node<char>* node, const std::string& name, std::optional<std::string>& out) {
    if (const char* value = getXmpTagValue(node, name)) out = value;
}

// A missing property leaves `out` alone, but an unusable one clears it: for short, "40000" parses
// as an int, exceeds 32767 and resets the field.
template <typename T>
void getXmlAttributeValue(rapidxml::xml_node<char>* node, const std::string& name, std::optional<T>& out) {
    const char* value = getXmpTagValue(node, name);
    if (!value) return;
    const auto number = parseInt(value);
    if (number && *number >= std::numeric_limits<T>::min() && *number <= std::numeric_limits<T>::max())
        out = static_cast<T>(*number);
    else
        out.reset();
}
template void getXmlAttributeValue<short>(rapidxml::xml_node<char>*, const std::string&, std::optional<short>&);

void Exif::parseXmpXml(std::string& text) {
    xmpXml = text;
    if (nestingDepth(text) > maxXmlDepth) return;
    // The parser works in place and needs a terminating zero.
    std::vector<char> buffer(text.begin(), text.end());
    buffer.push_back('\0');
    rapidxml::xml_document<char> document;
    try {
        document.parse<0>(buffer.data());
    } catch (const rapidxml::parse_error&) {
        return;
    }
    // A packet may spread its properties over several descriptions (one per namespace is common);
    // for each name the first description that has it counts.
    std::vector<rapidxml::xml_node<char>*> descriptions;
    findElements(&document, "rdf:Description", descriptions);
    // The first description with the name decides even if its value is unusable: after a rating of
    // "abc", a later "3" is not tried.
    const auto read = [&descriptions](const std::string& name, auto& field) {
        for (auto* description : descriptions) {
            if (getXmpTagValue(description, name)) return getXmlAttributeValue(description, name, field);
        }
    };
    auto& xmp = result.xmp;
    read("xmp:Rating", xmp.rating);
    read("xmp:CreatorTool", xmp.creatorTool);
    read("xmp:ModifyDate", xmp.modifyDate);
    read("xmp:CreateDate", xmp.createDate);
    read("aux:SerialNumber", xmp.serialNumber);
    read("aux:Lens", xmp.lens);
}

} // namespace libkavro
