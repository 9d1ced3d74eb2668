import { describe, expect, it } from "vitest";
import { profileFilledIn } from "../../src/pages/dashboard/checklist";
import { highlightPieces, snippetOf } from "../../src/pages/dashboard/snippet";

const marked = (text: string, q: string) => highlightPieces(text, q).map((p) => (p.highlight ? `[${p.text}]` : p.text)).join("");

describe("hit snippet", () => {
  const long = `${"x".repeat(200)}Alpha${"y".repeat(95)}`; // 300 characters
  it.each([
    ["empty query", long, "", `${"x".repeat(120)}...`],
    ["no occurrence", long, "beta", `${"x".repeat(120)}...`],
    ["window on both sides", long, "alpha", `...${long.slice(140, 265)}...`],
    ["match at the start", "Alpha and more", "alpha", "Alpha and more"],
    ["pattern characters", "sum of a+b (c) here", "a+b (c", "sum of a+b (c) here"],
    ["query with spaces, as typed", "one two three", " two", "one two three"],
  ])("%s", (_name, content, q, snippet) => expect(snippetOf(content, q)).toBe(snippet));
});

describe("highlight", () => {
  it.each([
    ["Alpha, alpha and ALPHA", "alpha", "[Alpha], [alpha] and [ALPHA]"],
    ["the red fox and a red hen", "red fox", "the [red fox] and a red hen"], // the whole phrase, not word by word
    ["x a+b y aab", "a+b", "x [a+b] y aab"],
    ["(paren) and .dot", "(", "[(]paren) and .dot"],
    ["nothing here", "zzz", "nothing here"],
    ["nothing here", "", "nothing here"],
  ])("%j with %j", (text, q, out) => expect(marked(text, q)).toBe(out));
});

describe("profile filled in", () => {
  it.each([
    [null, false],
    [{ display_name: "My Profile", metadata: {} }, false],
    [{ display_name: "", metadata: null }, false],
    [{ display_name: "My Profile", metadata: { role: "engineer" } }, true],
    [{ display_name: "Ana" }, true],
  ])("%j -> %s", (profile, filled) => expect(profileFilledIn(profile)).toBe(filled));
});
