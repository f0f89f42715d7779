#include "tamsevo/map/picture/picture_canvas.h"

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

#include "tamsevo/base/encoding.h"
#include "tamsevo/map/picture/markup_text.h"
#include "tamsevo/map/picture/picture_svg.h"

namespace tamsevo {
namespace {

// The page's canvas code: decodes a board's cells, paints them one pixel each on an offscreen
// canvas that is drawn scaled onto the board's canvas, and keeps a view (scale and offset) that
// the wheel zooms about the pointer and a drag pans. The cell under the pointer is found from the
// view; its grid index from the board's order; its subnet from the grid's runs.
constexpr std::string_view kCanvasScript = R"JS(
function tamsevoBase64(text){const s=atob(text),out=new Uint8Array(s.length);
for(let i=0;i<s.length;i++)out[i]=s.charCodeAt(i);return out;}
function tamsevoCells(octets,count){const out=new Uint32Array(count);let at=0,i=0;
const next=()=>{let v=0,shift=1,b;do{b=octets[i++];v+=(b&127)*shift;shift*=128;}while(b&128&&i<octets.length);return v;};
while(i<octets.length&&at<count){const v=next(),n=next();out.fill(v,at,Math.min(count,at+n));at+=n;}
return out;}
function tamsevoAddress(a,size){if(size===4){const p=[];for(let i=3;i>=0;i--)p.push(Number((a>>BigInt(8*i))&255n));return p.join(".");}
const g=[];for(let i=7;i>=0;i--)g.push(Number((a>>BigInt(16*i))&0xffffn));
let best=-1,length=0;for(let i=0;i<8;){if(g[i]!==0){i++;continue;}let j=i;while(j<8&&g[j]===0)j++;
if(j-i>=2&&j-i>length){best=i;length=j-i;}i=j;}
const hex=x=>x.map(v=>v.toString(16)).join(":");
return best<0?hex(g):hex(g.slice(0,best))+"::"+hex(g.slice(best+length));}
function tamsevoSubnet(runs,index){let k=index;for(const r of runs){if(k<r.count){
let a=0n;for(const o of r.octets)a=(a<<8n)|BigInt(o);
a+=BigInt(k)*BigInt(r.step)<<BigInt(r.octets.length*8-r.length);
return tamsevoAddress(a,r.octets.length)+"/"+r.length;}k-=r.count;}return "";}
function tamsevoHilbert(side,x,y){let d=0;for(let s=side>>1;s>0;s>>=1){const rx=(x&s)>0?1:0,ry=(y&s)>0?1:0;
d+=s*s*((3*rx)^ry);if(ry===0){if(rx===1){x=side-1-x;y=side-1-y;}const t=x;x=y;y=t;}}return d;}
function tamsevoIndex(d,row,column){if(d.order!=="hilbert")return row*d.columns+column;
const side=d.rows,square=Math.floor(column/side);return square*side*side+tamsevoHilbert(side,column%side,row);}
function tamsevoBoard(id,d){
const canvas=document.getElementById(id),ctx=canvas.getContext("2d");
const cells=tamsevoCells(tamsevoBase64(d.cells),d.rows*d.columns);
const board=document.createElement("canvas");board.width=d.columns;board.height=d.rows;
const bctx=board.getContext("2d"),image=bctx.createImageData(d.columns,d.rows);
const pixels=new Uint32Array(image.data.buffer),colours=new Uint32Array(d.palette.length+1);
d.palette.forEach((p,i)=>{const v=parseInt(p.colour.slice(1),16);
colours[i+1]=((255<<24)|((v&255)<<16)|(v&0xff00)|((v>>16)&255))>>>0;});
for(let i=0;i<cells.length;i++)pixels[i]=colours[cells[i]];
bctx.putImageData(image,0,0);
let scale=d.cell,left=0,top=0;
const draw=()=>{ctx.setTransform(1,0,0,1,0,0);ctx.fillStyle="#ffffff";ctx.fillRect(0,0,canvas.width,canvas.height);
ctx.imageSmoothingEnabled=false;ctx.setTransform(scale,0,0,scale,left,top);ctx.drawImage(board,0,0);};
draw();
let tip=document.getElementById("tip");
if(!tip){tip=document.createElement("div");tip.id="tip";document.body.appendChild(tip);}
const point=e=>{const r=canvas.getBoundingClientRect();
return [(e.clientX-r.left-canvas.clientLeft)*canvas.width/canvas.clientWidth,
(e.clientY-r.top-canvas.clientTop)*canvas.height/canvas.clientHeight];};
canvas.addEventListener("wheel",e=>{e.preventDefault();const [x,y]=point(e);
const next=Math.min(64,Math.max(d.cell,scale*(e.deltaY<0?1.25:0.8)));
left=x-(x-left)*next/scale;top=y-(y-top)*next/scale;scale=next;
if(scale===d.cell){left=0;top=0;}draw();},{passive:false});
let drag=null;
canvas.addEventListener("mousedown",e=>{drag=[e.clientX,e.clientY];});
window.addEventListener("mouseup",()=>{drag=null;});
canvas.addEventListener("mousemove",e=>{
if(drag&&e.buttons){left+=e.clientX-drag[0];top+=e.clientY-drag[1];drag=[e.clientX,e.clientY];draw();}
const [x,y]=point(e),column=Math.floor((x-left)/scale),row=Math.floor((y-top)/scale);
const v=row>=0&&row<d.rows&&column>=0&&column<d.columns?cells[row*d.columns+column]:0;
if(v===0){tip.style.display="none";return;}
const subnet=d.order==="octets"?(d.firstOctet+row)+"."+column+".0.0/16"
:tamsevoSubnet(d.runs,tamsevoIndex(d,row,column));
tip.textContent=subnet+"\n"+d.palette[v-1].text;
tip.style.left=(e.pageX+14)+"px";tip.style.top=(e.pageY+14)+"px";tip.style.display="block";});
canvas.addEventListener("mouseleave",()=>{tip.style.display="none";});
canvas.dataset.drawn="1";}
)JS";

// What a resolver board's tooltip says of a cell besides its subnet, the same for every cell
// that shows it, so that the palette stays small: the record's times and the subnets it was
// inferred from are left to the records.
std::string cellText(const MapRecord& record, const CellRecords& cell) {
  std::string text;
  appendReplyLines(text, record);
  if (record.inferred) text += "\ninferred from the reply of a covering subnet";
  appendCheckAndError(text, record);
  if (!cell.refined.empty()) {
    text += "\nrefined into ";
    text += std::to_string(cell.refined.size());
    text += " finer subnets (in the records and the SVG)";
  }
  return text;
}

// What a comparison board's tooltip says of a cell besides its subnet: how the answers compare
// and each resolver's answer; the echoes themselves are left to the records.
std::string compareText(const Section& section, size_t cell,
                        const std::vector<MapRecord>& records) {
  const CellComparison& comparison = section.comparisons[cell];
  std::string text(compareStyle(compareClassOf(comparison)).label);
  if (comparison.echoesDiffer) text += "\nthe client-subnet echoes differ";
  for (size_t resolver = 0; resolver < section.records->resolvers.size(); ++resolver) {
    const MapRecord& record = records[*section.records->resolvers[resolver].cells[cell].record];
    text += "\n";
    text += resolverTag(resolver);
    text += " ";
    text += answerText(record);
    if (record.inferred) text += " (inferred)";
  }
  return text;
}

void appendVarint(std::string& out, uint64_t value) {
  while (value >= 0x80) {
    out += static_cast<char>((value & 0x7f) | 0x80);
    value >>= 7;
  }
  out += static_cast<char>(value);
}

// How the script finds a cell's subnet from its row and column: by its grid index row by row or
// along the Hilbert curve, or on the octet board from the octets themselves.
std::string orderOf(const Board& board) {
  switch (board.shape) {
    case BoardShape::kHilbert:
      return "hilbert";
    case BoardShape::kOctets:
      return "octets";
    case BoardShape::kDefaultGrid:
    case BoardShape::kFilled:
      return "rows";
  }
  return "rows";
}

// A board's data for the page's script: its palette of what cells show (colour and tooltip
// text), its cells row by row as palette index + 1 (0 where no record is) in runs of
// (value, count) varints, base64.
class BoardData {
 public:
  BoardData(const Section& section) : section_(section) {
    const Board& board = section.board;
    cells_.assign(static_cast<size_t>(board.rows) * board.columns, 0);
  }

  void set(size_t cell, const std::string& colour, std::string text) {
    const CellPlace& place = section_.board.places[cell];
    auto [it, added] = indexOf_.try_emplace(colour + '\n' + text, palette_.size() + 1);
    if (added) palette_.push_back({{"colour", colour}, {"text", std::move(text)}});
    cells_[static_cast<size_t>(place.row) * section_.board.columns + place.column] = it->second;
  }

  nlohmann::json json(const nlohmann::json& runs) const {
    std::string encoded;
    for (size_t at = 0; at < cells_.size();) {
      size_t end = at + 1;
      while (end < cells_.size() && cells_[end] == cells_[at]) ++end;
      appendVarint(encoded, cells_[at]);
      appendVarint(encoded, end - at);
      at = end;
    }
    nlohmann::json data = {{"rows", section_.board.rows},
                           {"columns", section_.board.columns},
                           {"cell", section_.cell},
                           {"order", orderOf(section_.board)},
                           {"runs", runs},
                           {"palette", palette_},
                           {"cells", base64Text(std::string_view(encoded))}};
    // The octet board's rows are first octets from the one its first row is labelled with, its
    // columns second octets: a cell names its /16 itself.
    if (section_.board.shape == BoardShape::kOctets) {
      data["firstOctet"] = std::stoi(section_.board.rowLabels.front());
    }
    return data;
  }

 private:
  const Section& section_;
  std::vector<uint32_t> cells_;
  std::map<std::string, uint32_t> indexOf_;
  nlohmann::json palette_ = nlohmann::json::array();
};

// The grid's runs for the script, which names a cell's subnet from its grid index.
nlohmann::json runsJson(const Grid& grid) {
  nlohmann::json runs = nlohmann::json::array();
  for (const Grid::Run& run : grid.runs()) {
    const auto octets = run.first.address();
    runs.push_back({{"octets", std::vector<uint8_t>(octets.begin(), octets.end())},
                    {"length", run.first.length},
                    {"count", run.count},
                    {"step", run.step}});
  }
  return runs;
}

// The grid the section's cells lie on: the one given, else the one its subnets make.
std::optional<Grid> sectionGrid(const Section& section, const Grid* grid) {
  if (grid != nullptr) return *grid;
  std::string lines;
  for (const std::string& subnet : section.records->subnets) lines += subnet + "\n";
  auto made = gridOfLines(lines);
  if (!made.ok()) return std::nullopt;
  return std::move(*made);
}

void appendScript(std::string& out, const std::string& id, const nlohmann::json& data) {
  out += "<script>tamsevoBoard(\"";
  out += id;
  out += "\",";
  const std::string text = data.dump();
  for (size_t at = 0; at < text.size(); ++at) {
    out += text[at];
    // "</" would end the script element early; "<\/" is the same JSON string.
    if (text[at] == '<' && at + 1 < text.size() && text[at + 1] == '/') out += '\\';
  }
  out += ");</script>\n";
}

}  // namespace

bool drawsOnCanvas(const Section& section) {
  return static_cast<size_t>(section.board.rows) * section.board.columns >= kCanvasCells;
}

std::string canvasHead() {
  std::string out =
      "<style>\n"
      "canvas.board{border:1px solid #888888;image-rendering:pixelated;cursor:crosshair}\n"
      "figure{display:inline-block;margin:8px 16px 8px 0;vertical-align:top}\n"
      "#tip{position:absolute;display:none;white-space:pre;background:#ffffe8;"
      "border:1px solid #888888;padding:4px 6px;font-size:12px;pointer-events:none}\n"
      "</style>\n<script>";
  out += kCanvasScript;
  out += "</script>\n";
  return out;
}

std::string canvasSection(const Layout& layout, size_t index, const std::vector<MapRecord>& records,
                          const Grid* grid) {
  const Section& section = layout.sections[index];
  const std::optional<Grid> cellsGrid = sectionGrid(section, grid);
  const nlohmann::json runs = cellsGrid ? runsJson(*cellsGrid) : nlohmann::json::array();
  std::string out;
  if (!section.heading.empty()) {
    out += "<h2>";
    appendMarkupText(out, section.heading);
    out += "</h2>\n";
  }
  out +=
      "<p>The boards are drawn on canvases, a pixel per subnet at first: the wheel zooms, a "
      "drag pans, and the pointer names the subnet under it with its answer. Cells show their "
      "own record's answer set in its colour, without the hatching and marks of the SVG and "
      "without the mosaics of refined cells; times and the subnets that inferred answers came "
      "from are in the records.</p>\n";
  for (const BoardSlot& slot : section.slots) {
    const std::string id = "cells-" + std::to_string(index + 1) + "-" +
                           (slot.resolver ? std::to_string(*slot.resolver + 1) : "compare");
    BoardData data(section);
    if (slot.resolver) {
      const ResolverRecords& resolver = section.records->resolvers[*slot.resolver];
      for (size_t cell = 0; cell < resolver.cells.size(); ++cell) {
        if (!resolver.cells[cell].record) continue;
        const size_t record = *resolver.cells[cell].record;
        data.set(cell, layout.entries[layout.entryOf[record]]->fill.colour,
                 cellText(records[record], resolver.cells[cell]));
      }
    } else {
      for (size_t cell = 0; cell < section.comparisons.size(); ++cell) {
        if (!section.comparisons[cell].complete) continue;
        data.set(cell, std::string(compareStyle(compareClassOf(section.comparisons[cell])).colour),
                 compareText(section, cell, records));
      }
    }
    out += "<figure>";
    if (!slot.label.empty()) {
      out += "<figcaption>";
      appendMarkupText(out, slot.label);
      out += "</figcaption>";
    }
    out += "<canvas class=\"board\" id=\"" + id + "\" width=\"" +
           std::to_string(section.board.columns * section.cell) + "\" height=\"" +
           std::to_string(section.board.rows * section.cell) + "\"></canvas></figure>\n";
    appendScript(out, id, data.json(runs));
  }
  return out;
}

}  // namespace tamsevo
