// The schedule page's script: selection and highlighting of instructions, the bank dialog, the
// tooltips and the vertical stretch.
#include "trace/schedule_dumper.h"

namespace nyra::compile::schedule {

// Runs in the browser once the page is ready and ties the chart to jQuery UI widgets. Selecting or
// unselecting an instruction changes sel_ids, its opacity, then the dialog's text and checkboxes,
// which update_info rebuilds from sel_ids and the page's instrBanks map. Hovering changes opacity
// only while sel_ids is empty, so leaving a rectangle cannot dim a selection. The slider scales
// svg_height, measured once at load, so zoom does not compound: positions 0, 500 and 1000 give
// factors 0.1, 1 and 10. It then multiplies scroll_top, kept current by the scroll handler, by the
// height ratio to hold the view in place.
const std::string svg_dump_script = R"js(
let sel_ids = new Set();
let svg_height = 0;
let scroll_top = 0;

function update_scroll_top() {
  scroll_top = $(document).scrollTop();
}

// Elements carrying id as one of their class tokens: the instruction's rectangles, those of its
// neighbours and the links from and to it. Whole tokens only, so 0.0042 does not match 10.0042.
function tagged_with(id) {
  return $(document.getElementsByClassName(id));
}

function highlight_instr(id) {
  tagged_with(id).css("opacity", 1);
}

function unhilite_instr(id) {
  const elements = tagged_with(id);
  elements.css("opacity", 0.4);
  elements.filter(".link").css("opacity", 0);
}

function update_dialog_pos() {
  const dialog = $("#banks_dlg").parent();
  dialog.css({ left: ($(window).width() - dialog.outerWidth()) + "px" });
}

function update_info() {
  const keys = ["rw", "ww", "rd", "wd", "ra", "ua"];
  const lines = [];
  $(".membank").prop("checked", false);
  for (const id of sel_ids) {
    let line = id;
    const banks = instrBanks.get(id);
    if (banks !== undefined) {
      for (const key of keys) {
        if (banks[key] >= 0) {
          line += " " + key + ":" + banks[key];
          $("#" + key + banks[key]).prop("checked", true);
        }
      }
    }
    lines.push(line);
  }
  $("#mbdetails").val(lines.join("\n"));
  update_dialog_pos();
}

$(function () {
  svg_height = $("#svg1").height();
  update_scroll_top();

  $("#svg2").selectable({
    selected: function (event, ui) {
      if (!$(ui.selected).hasClass("instr")) return;
      sel_ids.add(ui.selected.id);
      highlight_instr(ui.selected.id);
      update_info();
    },
    unselected: function (event, ui) {
      if (!$(ui.unselected).hasClass("instr")) return;
      sel_ids.delete(ui.unselected.id);
      unhilite_instr(ui.unselected.id);
      update_info();
    }
  });
  $("#svg2").tooltip({ show: false, hide: false, disabled: true });

  $(".instr").hover(
    function () { if (sel_ids.size == 0) highlight_instr(this.id); },
    function () { if (sel_ids.size == 0) unhilite_instr(this.id); });

  // The boxes show the selection's banks; they take no input.
  $(".membank").prop("checked", false);
  $(".membank").on("click", function (event) { event.preventDefault(); });

  $(window).on("scroll", update_scroll_top);
  $(window).on("resize", update_dialog_pos);

  $("#zoom_slider").slider({
    min: 0,
    max: 1000,
    value: 500,
    slide: function (event, ui) {
      const zoom = Math.pow(10, (ui.value - 500) / 500);
      const before = $("#svg1").height();
      const height = svg_height * zoom;
      $("svg").css("height", height + "px");
      $(document).scrollTop(scroll_top * (height / before));
    }
  });

  $("#banks_dlg").dialog({
    dialogClass: "no-close",
    autoOpen: true,
    width: 280,
    position: { my: "right top", at: "right top", of: window, collision: "none" },
    create: function (event) { $(event.target).parent().css("position", "fixed"); },
    buttons: [
      { text: "Toggle instr ids", click: function () { $("#svg4").toggle(); } },
      {
        text: "Toggle tooltips",
        click: function () {
          const svg = $("#svg2");
          svg.tooltip("option", "disabled", !svg.tooltip("option", "disabled"));
        }
      }
    ]
  });
});
)js";

}  // namespace nyra::compile::schedule
