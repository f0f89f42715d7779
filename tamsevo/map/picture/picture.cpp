/*
 * Renders a map's records as a standalone SVG document or as an HTML page. Both lay the records
 * out first and then draw from that one Layout, so boards, legends and counts agree. The SVG holds
 * all sections in one element, while the page goes section by section, with the boards as SVG or
 * on canvases and the legend, claims and comparison tables after them as HTML. The helpers append
 * to one string in document order, so the order of calls is the order on the page.
 */
#include "tamsevo/map/picture/picture.h"

#include <algorithm>
#include <string>
#include <vector>

#include "tamsevo/map/picture/markup_text.h"
#include "tamsevo/map/picture/picture_canvas.h"
#include "tamsevo/map/picture/picture_layout.h"
#include "tamsevo/map/picture/picture_svg.h"

namespace tamsevo {
namespace {

// The most subnets of broken claims the page lists per resolver.
constexpr size_t kListedClaims = 32;

// The mark of a fill over a table swatch's colour, in CSS.
void appendSwatchMark(std::string& out, const Fill& fill) {
  // Adds to a style attribute that appendSwatch has opened and not yet closed, which is why each
  // piece starts with a semicolon and holds no double quote.
  switch (fill.mark) {
    case Mark::kNone:
      return;
    case Mark::kDots:
      // Each 6px tile has a dot of radius 1.3px that fades out by 1.6px, which softens its edge.
      out += ";background-image:radial-gradient(circle," + fill.markColour +
             " 1.3px,transparent 1.6px);background-size:6px 6px";
      return;
    case Mark::kChecks:
      // The stops colour the first and third quarter turn of each 6px tile, which makes a
      // chequerboard of 3px squares. A stop at 0 is raised to the one before it, so "transparent 0
      // 50%" runs from 25% to 50%.
      out += ";background-image:conic-gradient(" + fill.markColour + " 25%,transparent 0 50%," +
             fill.markColour + " 0 75%,transparent 0);background-size:6px 6px";
      return;
  }
}

void appendSwatch(std::string& out, const Fill& fill) {
  out += "<td><span class=\"swatch\" style=\"background:" + fill.colour;
  appendSwatchMark(out, fill);
  out += "\"></span></td>";
}

// The text is escaped but the class is written as it stands, so pass a literal for it. An empty
// class leaves the attribute out.
void appendCell(std::string& out, std::string_view cssClass, const std::string& text) {
  out += "<td";
  if (!cssClass.empty()) {
    out += " class=\"";
    out += cssClass;
    out += "\"";
  }
  out += ">";
  appendMarkupText(out, text);
  out += "</td>";
}

// The answer sets of a row as a table: how many subnets got each, from each resolver when there
// are several, and how many of them were inferred.
void appendLegendTable(std::string& out, const Layout& layout, size_t index) {
  const Section& section = layout.sections[index];
  // Zero for a single resolver, which drops both the counting loop and the extra columns; the
  // subnets column then says it all.
  const size_t resolvers = layout.severalResolvers ? layout.grouped.resolvers.size() : 0;
  const auto& entries = section.legend.entries;
  // Subnets of each entry by resolver.
  std::vector<std::vector<size_t>> byResolver(entries.size(), std::vector<size_t>(resolvers));
  for (size_t i = 0; resolvers > 0 && i < section.records->records.size(); ++i) {
    const size_t record = section.records->records[i];
    // Two different indices are at work: entryOfRecord goes by position within the section,
    // resolverOf by position among all records. If the section's records are 4 and 7, then i = 1
    // reads entryOfRecord[1] and resolverOf[7].
    ++byResolver[section.legend.entryOfRecord[i]][layout.grouped.resolverOf[record]];
  }

  const bool withInferred = section.inferred > 0;
  out += "<table id=\"legend";
  // Ids must be unique in the page: the first table is "legend", the second "legend-2".
  if (index > 0) {
    out += '-';
    out += std::to_string(index + 1);
  }
  out += "\">\n<thead><tr><th>colour</th><th>addresses</th><th>subnets</th>";
  for (size_t resolver = 0; resolver < resolvers; ++resolver) {
    out += "<th title=\"";
    appendMarkupText(out, layout.grouped.resolvers[resolver]);
    out += "\">" + resolverTag(resolver) + "</th>";
  }
  // Heading and cells hang on the same flag, so that the columns stay aligned.
  if (withInferred) out += "<th>inferred</th>";
  out += "</tr></thead>\n<tbody>\n";
  for (size_t i = 0; i < entries.size(); ++i) {
    out += "<tr>";
    appendSwatch(out, entries[i].fill);
    appendCell(out, "addresses", section.labels[i]);
    appendCell(out, "subnets", std::to_string(entries[i].subnets));
    for (size_t resolver = 0; resolver < resolvers; ++resolver) {
      appendCell(out, "subnets", std::to_string(byResolver[i][resolver]));
    }
    if (withInferred) appendCell(out, "inferred", std::to_string(entries[i].inferred));
    out += "</tr>\n";
  }
  out += "</tbody>\n</table>\n";
}

// The tests of scope claims, resolver by resolver, with the subnets whose claim broke.
void appendClaimsTable(std::string& out, const Layout& layout, const Section& section) {
  out +=
      "<table class=\"claims\">\n<thead><tr><th>resolver</th><th>lookups testing a scope "
      "claim</th><th>got another answer</th><th>claims tested</th><th>claims broken (crossed)"
      "</th></tr></thead>\n"
      "<tbody>\n";
  for (size_t resolver = 0; resolver < section.records->resolvers.size(); ++resolver) {
    const ClaimTally& claims = section.records->resolvers[resolver].claims;
    out += "<tr>";
    appendCell(out, "", resolverName(layout, resolver));
    appendCell(out, "subnets", std::to_string(claims.checks));
    appendCell(out, "subnets", std::to_string(claims.disagreeing));
    appendCell(out, "subnets", std::to_string(claims.tested.size()));
    // The number is the full count, even when the list after it is cut.
    std::string broken = std::to_string(claims.broken.size());
    size_t listed = 0;
    for (const std::string& subnet : claims.broken) {
      // The counter is compared before it is raised, so 32 subnets are listed in full, while with
      // 40 the 33rd turns into an ellipsis and ends the list.
      if (listed++ == kListedClaims) {
        broken += " \xE2\x80\xA6";
        break;
      }
      // The counter is already raised here, so 1 means the first subnet: three broken claims a, b
      // and c give "3: a b c".
      broken += (listed == 1 ? ": " : " ") + subnet;
    }
    appendCell(out, "", broken);
    out += "</tr>\n";
  }
  out += "</tbody>\n</table>\n";
}

// The comparison board's classes and each pair of resolvers.
void appendComparisonTables(std::string& out, const Layout& layout, const Section& section) {
  out += "<h3>";
  appendMarkupText(out, section.compareHeading);
  out +=
      "</h3>\n<table class=\"comparison\">\n<thead><tr><th>colour</th><th>resolvers got"
      "</th><th>subnets</th></tr></thead>\n<tbody>\n";
  for (const LegendLine& line : section.compareLines) {
    // A line with neither a swatch nor a count is plain text and has nothing to put in a table
    // row.
    if (line.swatch == LegendLine::Swatch::kNone && line.count.empty()) continue;
    out += "<tr>";
    if (line.swatch == LegendLine::Swatch::kCompare) {
      // For this kind of swatch the line's index is a CompareClass.
      const CompareStyle& style = compareStyle(static_cast<CompareClass>(line.index));
      appendSwatch(out, Fill{std::string(style.colour), Mark::kNone, ""});
    } else if (line.swatch == LegendLine::Swatch::kEchoes) {
      appendSwatch(out, Fill{"#ffffff", Mark::kDots, "#000000"});
    } else {
      // An empty cell keeps the text and the count under their headings.
      out += "<td></td>";
    }
    appendCell(out, "", line.text);
    appendCell(out, "subnets", line.count);
    out += "</tr>\n";
  }
  out +=
      "</tbody>\n</table>\n<table class=\"pairs\">\n<thead><tr><th>resolvers</th>"
      "<th>subnets compared</th><th>agree</th><th>differ</th><th>without a reply</th></tr>"
      "</thead>\n<tbody>\n";
  for (const PairSummary& pair : section.pairs) {
    out += "<tr>";
    appendCell(out, "",
               resolverName(layout, pair.first) + " and " + resolverName(layout, pair.second));
    // The order must match the four headings written above.
    for (size_t count : {pair.compared, pair.agreeing, pair.differing, pair.withoutReply}) {
      appendCell(out, "subnets", std::to_string(count));
    }
    out += "</tr>\n";
  }
  out += "</tbody>\n</table>\n";
}

// A row's boards, then its tables and notes.
void appendSectionPage(std::string& out, const Layout& layout, size_t index,
                       const std::vector<MapRecord>& records, const Grid* grid) {
  const Section& section = layout.sections[index];
  if (drawsOnCanvas(section)) {
    // The title lines alone as SVG, as the other pages have them; the boards on canvases.
    if (index == 0) out += svgElement(layout, records, SvgPart{0, 0, true, false, false});
    out += canvasSection(layout, index, records, grid);
  } else {
    // Draws this one section; the title goes with the first.
    out += svgElement(layout, records, SvgPart{index, index + 1, index == 0, false, true});
  }
  appendLegendTable(out, layout, index);
  if (section.inferred > 0) {
    out += "<p>Hatched cells were not asked: the reply of a covering subnet holds for them.</p>\n";
  }
  // Of the legend lines only the mosaic ones become notes here, since the table above covers the
  // answer sets.
  for (const LegendLine& line : section.legendLines) {
    if (line.swatch == LegendLine::Swatch::kMosaic) {
      out += "<p>";
      appendMarkupText(out, line.text);
      out += ". A tooltip names each finer subnet.</p>\n";
    }
  }
  // One tested claim at any resolver brings the table, which then has a row for each resolver,
  // including those with zero checks.
  const bool tested =
      std::any_of(section.records->resolvers.begin(), section.records->resolvers.end(),
                  [](const ResolverRecords& resolver) { return resolver.claims.checks > 0; });
  if (tested) {
    out +=
        "<p>Ringed cells were asked to test the scope claim of a covering subnet; a filled "
        "ring got another answer, which breaks the claim: its cell is crossed.</p>\n";
    appendClaimsTable(out, layout, section);
  }
  if (layout.severalResolvers) appendComparisonTables(out, layout, section);
}

}  // namespace

std::string renderSvg(const std::vector<MapRecord>& records, const PictureInfo& info) {
  const Layout layout = layOut(records, info);
  // The XML declaration must be the very first thing in the document, so nothing may be put before
  // it.
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n" +
         svgElement(layout, records, SvgPart{0, layout.sections.size(), true, true, false});
}

std::string renderHtml(const std::vector<MapRecord>& records, const PictureInfo& info) {
  const Layout layout = layOut(records, info);
  std::string out =
      "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n<title>";
  // The title comes from the run's data, so it is escaped like other text.
  appendMarkupText(out, layout.title);
  if (info.interrupted) out += " (interrupted)";
  // The hover rule matches ids by their beginning, so it reaches the cells of any element whose id
  // starts with "cells".
  out +=
      "</title>\n<style>\n"
      "body{font-family:monospace;margin:16px;color:#222222;background:#ffffff}\n"
      "[id^=\"cells\"] rect:hover{stroke:#000000;stroke-width:1}\n"
      "table{border-collapse:collapse;margin-top:12px}\n"
      "th,td{padding:2px 10px;text-align:left;vertical-align:top}\n"
      "td.subnets,td.inferred{text-align:right}\n"
      ".swatch{display:inline-block;width:14px;height:14px;border:1px solid #888888}\n"
      "</style>\n";
  // What the canvases need in the head is added once, however many sections use them, and left out
  // when none does.
  if (std::any_of(layout.sections.begin(), layout.sections.end(), drawsOnCanvas)) {
    out += canvasHead();
  }
  out += "</head>\n<body>\n";
  for (size_t index = 0; index < layout.sections.size(); ++index) {
    appendSectionPage(out, layout, index, records, info.grid);
  }
  out += "</body>\n</html>\n";
  return out;
}

}  // namespace tamsevo
