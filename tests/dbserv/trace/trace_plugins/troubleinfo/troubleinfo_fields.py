"""Reads a crash report with Python's own XML parser and prints every element
below the root as "path[attributes]=text", one a line, after a first line
"root=<tag> version=<version>". A document that is not well-formed ends the
script with a non-zero status."""
import sys
import xml.etree.ElementTree as ElementTree


def walk(element, path):
    for child in element:
        child_path = path + "/" + child.tag
        attributes = "".join("[%s=%s]" % item for item in sorted(child.attrib.items()))
        print("%s%s=%s" % (child_path, attributes, (child.text or "").strip()))
        walk(child, child_path)


root = ElementTree.parse(sys.argv[1]).getroot()
print("root=%s version=%s" % (root.tag, root.get("version")))
walk(root, "")
