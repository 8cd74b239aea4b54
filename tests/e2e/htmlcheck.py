"""A small DOM over html.parser for the page tests: elements with their
attributes, children and text, found by id, class or tag, and the page's
structure (every element, attribute and script) for comparing two renderings."""

import collections
import html.parser

VOID = {"area", "base", "br", "col", "embed", "hr", "img", "input", "link", "meta", "source", "track", "wbr"}


class Element:
    def __init__(self, tag, attrs, parent):
        self.tag = tag
        self.attrs = dict(attrs)
        self.parent = parent
        self.children = []  # Elements and strings

    @property
    def id(self):
        return self.attrs.get("id")

    @property
    def classes(self):
        return (self.attrs.get("class") or "").split()

    def text(self):
        out = []
        for c in self.children:
            out.append(c if isinstance(c, str) else c.text())
        return "".join(out)

    def norm_text(self):
        return " ".join(self.text().split())

    def iter(self):
        for c in self.children:
            if isinstance(c, Element):
                yield c
                yield from c.iter()

    def find_all(self, tag=None, cls=None, **attrs):
        out = []
        for e in self.iter():
            if tag and e.tag != tag:
                continue
            if cls and cls not in e.classes:
                continue
            if any(e.attrs.get(k.replace("_", "-")) != v for k, v in attrs.items()):
                continue
            out.append(e)
        return out

    def find(self, tag=None, cls=None, **attrs):
        found = self.find_all(tag, cls, **attrs)
        return found[0] if found else None

    def by_id(self, id_):
        for e in self.iter():
            if e.id == id_:
                return e
        return None

    def texts(self, tag=None, cls=None):
        return [e.norm_text() for e in self.find_all(tag, cls)]

    def __repr__(self):
        return "<%s %r>" % (self.tag, self.attrs)


class _Builder(html.parser.HTMLParser):
    def __init__(self):
        super().__init__(convert_charrefs=True)
        self.root = Element("#document", {}, None)
        self.cur = self.root

    def handle_starttag(self, tag, attrs):
        e = Element(tag, attrs, self.cur)
        self.cur.children.append(e)
        if tag not in VOID:
            self.cur = e

    def handle_startendtag(self, tag, attrs):
        self.cur.children.append(Element(tag, attrs, self.cur))

    def handle_endtag(self, tag):
        e = self.cur
        while e is not None and e.tag != tag:
            e = e.parent
        if e is not None and e.parent is not None:
            self.cur = e.parent

    def handle_data(self, data):
        self.cur.children.append(data)


def parse(text):
    b = _Builder()
    b.feed(text)
    b.close()
    return b.root


# Attributes whose values are code or addresses: what a page may run or open.
ACTIVE_ATTRS = ("href", "src", "action", "formaction")


def structure(doc):
    """Everything a value could add if it escaped its place: each element with its
    attribute names, every event handler and inline script in full, and the
    scheme of every address."""
    out = collections.Counter()
    for e in doc.iter():
        out[("element", e.tag, tuple(sorted(e.attrs)))] += 1
        for k, v in e.attrs.items():
            if k.startswith("on"):
                out[("handler", k, v)] += 1
            if k in ACTIVE_ATTRS and v is not None:
                scheme = v.split(":", 1)[0].lower() if ":" in v.split("/", 1)[0] else ""
                out[("scheme", k, scheme)] += 1
        if e.tag == "script":
            out[("script", e.attrs.get("src"), e.text())] += 1
        if e.tag == "style":
            out[("style", e.text())] += 1
    return out


def extra_structure(hostile_doc, benign_doc):
    """What the hostile rendering has that the benign one lacks (empty: inert)."""
    return structure(hostile_doc) - structure(benign_doc)
