/*
 * Turns property list XML into the item tree in two stages: Poco builds a DOM document, then
 * parsePropertyList walks it recursively and adds items to the container it is given. parseKey
 * handles a key together with the element after it and calls back into parsePropertyList for
 * nested containers. A false from any depth stops the whole walk, and the subclass's parse(root)
 * is then not called.
 */
#include "Common/AirPlaySimplePropertyListParser.h"

#include <Poco/DOM/AutoPtr.h>
#include <Poco/DOM/DOMParser.h>
#include <Poco/DOM/Document.h>
#include <Poco/DOM/Node.h>
#include <Poco/SAX/InputSource.h>
#include <Poco/SAX/XMLReader.h>

#include <sstream>

namespace Vantrell {
namespace AirPlay {

using Foundation::AutoPtr;
using Foundation::String;

namespace {

// Comments and processing instructions are invisible to the walk; text between elements is
// skipped wherever an element is looked for.
bool isSkipped(const Poco::XML::Node* node)
{
    const unsigned short type = node->nodeType();
    return type == Poco::XML::Node::TEXT_NODE || type == Poco::XML::Node::COMMENT_NODE ||
           type == Poco::XML::Node::PROCESSING_INSTRUCTION_NODE;
}

// May return the node it was given, so callers pass the first child or next sibling to move on.
// Null in gives null out.
Poco::XML::Node* nextElement(Poco::XML::Node* node)
{
    while (node && isSkipped(node))
        node = node->nextSibling();
    return node;
}

} // namespace

bool SimplePropertyListParser::parse(const String& text)
{
    std::istringstream stream(text.deescape().str());
    // The input source only refers to the stream, so the stream has to outlive the parse call.
    Poco::XML::InputSource source(stream);
    Poco::XML::DOMParser parser;
    // The document type's DTD and any other outside entity are never fetched.
    parser.setFeature(Poco::XML::XMLReader::FEATURE_EXTERNAL_GENERAL_ENTITIES, false);
    parser.setFeature(Poco::XML::XMLReader::FEATURE_EXTERNAL_PARAMETER_ENTITIES, false);
    Poco::XML::AutoPtr<Poco::XML::Document> document = parser.parse(&source);

    // The root exists before the walk. A document without any dictionary leaves it empty, and the
    // subclass still gets to judge it.
    AutoPtr<PropertyListBaseContainerItem> root(new PropertyListDictionaryItem(String()));
    if (!parsePropertyList(root, document.get()))
        return false;
    return parse(root);
}

bool SimplePropertyListParser::parsePropertyList(AutoPtr<PropertyListBaseContainerItem> container,
                                                 Poco::XML::Node* node)
{
    // parseKey takes child by reference and moves it to the value element, so the loop continues
    // behind the pair. Elements matching no branch are skipped: an array of two strings and one
    // dict ends up with one item.
    for (Poco::XML::Node* child = nextElement(node->firstChild()); child; child = nextElement(child->nextSibling()))
    {
        const std::string& name = child->nodeName();
        if (name == "plist")
        {
            // Clearing the flag here lets one object parse several documents, each finding its own
            // root dictionary.
            rootDictionarySeen = false;
            if (!parsePropertyList(container, child))
                return false;
        }
        else if (name == "dict")
        {
            if (!rootDictionarySeen)
            {
                // The first dictionary after a plist element is the root itself.
                rootDictionarySeen = true;
                // No item is created for the root: its entries go straight into the container, so
                // a top-level "model" key ends up in root->items.
                if (!parsePropertyList(container, child))
                    return false;
            }
            else
            {
                AutoPtr<PropertyListBaseContainerItem> dictionary(new PropertyListDictionaryItem(String()));
                // The container shares the item, so entries added to the dictionary afterwards are
                // visible through it.
                container->addSubItem(String(), dictionary);
                if (!parsePropertyList(dictionary, child))
                    return false;
            }
        }
        else if (name == "array")
        {
            AutoPtr<PropertyListBaseContainerItem> array(new PropertyListArrayItem(String()));
            container->addSubItem(String(), array);
            if (!parsePropertyList(array, child))
                return false;
        }
        else if (name == "key")
        {
            if (!parseKey(container, child))
                return false;
        }
    }
    return true;
}

// On success node points at the value element instead of the key; the caller's loop depends on
// this to avoid visiting the value a second time.
bool SimplePropertyListParser::parseKey(AutoPtr<PropertyListBaseContainerItem> container, Poco::XML::Node*& node)
{
    Poco::XML::Node* text = node->firstChild();
    if (!text || text->nodeType() != Poco::XML::Node::TEXT_NODE)
    {
        TAVR_ERROR("Unexpected XML node received - text was expected!");
        return false;
    }
    const String key(text->nodeValue());

    Poco::XML::Node* value = nextElement(node->nextSibling());
    if (!value)
    {
        TAVR_ERROR("Error while parsing PropertyList! No value found!");
        return false;
    }
    // The element after a key is its value whatever its name; the walk goes on behind it.
    node = value;

    // A value of a kind not listed below is consumed without being stored, and the walk still
    // succeeds.
    const std::string& kind = value->nodeName();
    if (kind == "true" || kind == "false")
    {
        // These elements carry their meaning in their name and have no text, so the name becomes
        // the value.
        container->addSubItem(key, AutoPtr<PropertyListBaseItem>(new PropertyListValueItem(key, String(kind))));
    }
    else if (kind == "string" || kind == "integer" || kind == "real")
    {
        // An empty element has no child node, so its key is left out of the container rather than
        // stored with an empty value.
        if (Poco::XML::Node* content = value->firstChild())
            container->addSubItem(
                key, AutoPtr<PropertyListBaseItem>(new PropertyListValueItem(key, String(content->nodeValue()))));
    }
    else if (kind == "dict" || kind == "array")
    {
        AutoPtr<PropertyListBaseContainerItem> child;
        if (kind == "dict")
            child = new PropertyListDictionaryItem(key);
        else
            child = new PropertyListArrayItem(key);
        container->addSubItem(key, child);
        if (!parsePropertyList(child, value))
            return false;
    }
    return true;
}

} // namespace AirPlay
} // namespace Vantrell
