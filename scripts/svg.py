# SPDX-License-Identifier: MIT
"""The project's SVG pictures, written with the standard library only: one
element per line, attributes in the order given, texts escaped. An attribute
named with underscores is written with hyphens (font_size: font-size); a
float is written with one decimal."""

from xml.sax.saxutils import escape, quoteattr


def _value(v):
    return f"{v:.1f}" if isinstance(v, float) else str(v)


def _attributes(attrs):
    return "".join(f" {k.rstrip('_').replace('_', '-')}={quoteattr(_value(v))}" for k, v in attrs.items())


class Drawing:
    def __init__(self, width, height, **attrs):
        self.lines = [f'<svg xmlns="http://www.w3.org/2000/svg"{_attributes(dict(width=width, height=height, **attrs))}>']

    def add(self, tag, text=None, **attrs):
        if text is None:
            self.lines.append(f"<{tag}{_attributes(attrs)}/>")
        else:
            self.lines.append(f"<{tag}{_attributes(attrs)}>{escape(text)}</{tag}>")

    def text(self):
        return "\n".join(self.lines + ["</svg>"]) + "\n"
