// The table is held as data: each distinct expression (or list of
// expressions) with the ids that hold it, turned into the dict at import.
#include "xpath_table.hpp"

#include "pycall.hpp"

namespace quillery::xpath_table {
namespace {

using py::Handle;
using py::Ref;

// The source ids, first_id to last_id, each named once below; the longest
// list of expressions one id holds.
constexpr int first_id = 1;
// Also sizes the seen array in covers_each_id_once. Raising it without naming the new ids in a
// group below stops the build at the static_assert.
constexpr int last_id = 499;
// Bounds the array in ListGroup, so a row with more expressions than this fails to compile until
// the number is raised. The row for 290-295 already fills all four slots.
constexpr int max_list_length = 4;

// Ids are written "a-b" for a closed range, ranges and single ids joined by ", ".
struct StringGroup {
    const char *xpath;
    // Both members are plain strings, so the compiler accepts a row with the two swapped. The id
    // check then rejects it, because an expression starting with a slash reads as number 0, which
    // is below first_id.
    const char *ids;
};

struct ListGroup {
    // Comes first here but second in StringGroup, so a row moved from one table to the other needs
    // its parts reordered.
    const char *ids;
    // Aggregate initialisation fills the slots a row leaves out with null. A row that uses every
    // slot has no null at its end, so readers must stop at the array bound as well as at a null.
    const char *xpaths[max_list_length];  // unused tail slots are null
};

// One expression a line reads best as data.
// clang-format off
constexpr StringGroup string_groups[] = {
    {"//div[@id='art_body']/p", "1-4, 6"},
    {"//div[@id='art_body']/span/p", "5"},
    {"",
     "7-9, 14, 23, 41, 47, 50, 64, 67, 68, 83-86, 89-91, 94-99, 101, 102, 110, 115, 134, 135, 141, "
     "143, 144, 147, 149, 153-162, 169, 177, 179, 182, 186-192, 194-200, 214, 218, 220, 221, "
     "233-250, 256, 269-272, 297, 307, 313, 315, 321, 323-329, 339-342, 346, 348, 349, 355, 356, "
     "360-364, 367-373, 382, 399, 402-404, 432, 435, 440, 442, 449-451, 453, 455, 457-499"},
    {"//div[@id='text1']/p", "10"},
    {"//div[@id='articlebody']//p/", "11"},
    {"//div[@id='articlebody']/", "12"},
    {"//div[@class='cpnn-con-zhenwen']/p", "13"},
    {"//div[@class='at-text']/p", "15"},
    {"//div[@id='ctrlfscont']/p", "16-18, 20, 21, 163, 165, 166, 433, 434"},
    {"//span[@id='contentlabels']/p", "22"},
    {"//table/tbody/tr[5]/td", "24"},
    {"//div[@class='cnal-details-con']/p", "25"},
    {"//div[@id='informationArticle_04']/p", "26"},
    {"//div[@class='news-main']/p", "27"},
    {"//div[@id='newsContent']/div/", "31"},
    {"//div[@id='newsContent']", "32"},
    {"//div[@id='content']/p", "33-35, 74, 150, 377, 378, 441"},
    {"//td[@class='cc']", "36"},
    {"//div[@class='article-con']/p", "38, 178, 219"},
    {"//div[@class='content_text mgb10']/p", "39"},
    {"//div[@class='details']/p", "40"},
    {"//div[@id='endText']/p", "42, 140, 428, 429"},
    {"//div[@id='contentText']/p", "43"},
    {"//div[@class='news_content_view']/p", "44, 45"},
    {"//div[@id='showall233']/p", "46"},
    {"//div[@id='TRS_AUTOADD']/p", "48"},
    {"//div[@id='TRS_AUTOADD']/", "49"},
    {"//div[@id='article']/p", "51, 133"},
    {"//div[@class='TRS_Editor']/p", "53, 353, 454"},
    {"//div[@class='wenZi_02']/p", "54"},
    {"//div[@class='news']/div//", "55, 56"},
    {"//div[@id='ArticleCnt']/p", "57"},
    {"//div[@class='tip2']/div[2]/div", "58"},
    {"//div[@class='thetext']/", "59"},
    {"//div[@id='newstext']/p", "60"},
    {"//div[@id='clickeye_content']/p", "61, 224-227"},
    {"//div[@id='content']/p/", "62"},
    {"//div[@class='newsContent']", "63"},
    {"//table/tbody/tr[6]/td", "69"},
    {"//div[@id='NewsContent']//p", "70"},
    {"//div[@id='NewsContent']/p", "71, 72"},
    {"//div[@class='content']/table/tbody/tr/td", "73"},
    {"//div[@class='bd']/p", "75"},
    {"//div[@id='showcontent']/div[1]/p", "76, 78-82"},
    {"//div[@class='subleft']/p", "87, 88"},
    {"//div[@class='TRS_Editor']/p[@class='MsoNormal']", "92"},
    {"//div[@class='TRS_Editor']/", "93"},
    {"//div[@id='zoom']/p", "100, 103, 127, 338"},
    {"//div[@class='articleContent']/p", "104, 105"},
    {"//div[@id='txtcont']/p", "107"},
    {"//div[@class='newsinfo_cont']/p", "108, 113, 114, 116"},
    {"//div[@class='articleBox']/div[@id='text']/p[contains(@style, 'text-indent')]", "109, 228"},
    {"//div[contains(@class, 'newsinfo_cont')]/p", "112"},
    {"//div[@class='news-detail-content shadow clears']/p", "117-119"},
    {"//div[@id='newscontent']/p", "120"},
    {"//div[@class='article-body']/p", "121-123"},
    {"//div[@class='detail-text line25 font14px']/div/p", "124, 131"},
    {"//div[@class='detail-text line25 font14px']/div", "125"},
    {"//div[@id='newsContent']/", "128-130"},
    {"//div[@id='artical']/p", "132"},
    {"//div[@id='Cnt-Main-Article-QQ']/p", "136-139, 230"},
    {"//div[@id='main_content']/p", "142, 145, 146, 148, 257, 431"},
    {"//div[@class='m-article']/p/", "152"},
    {"//div[@class='article-content']/p", "164"},
    {"//div[@id='tdcontent']/", "167, 168, 366"},
    {"//div[@class='g-articl-text']/p", "170-175, 185"},
    {"//div[@id='Main_Content_Val']/p", "176"},
    {"//div[@class='stockcodec']", "180"},
    {"//div[@class='tpk_text clearfix']/p", "181"},
    {"//div[@class='cnt_bd']/p", "184"},
    {"//div[@class='WBA_content']/p", "193"},
    {"//section[@class='textblock']/p[@class='fr-tag']/", "201"},
    {"//div[@class='Custom_UnionStyle']/p", "202"},
    {"//div[@class='TRS_Editor']//p", "203-211"},
    {"//div[@class='new_cont']/p", "216, 217"},
    {"//div[@class='solb_content']/p", "222"},
    {"//div[@id='authonly']/p", "223"},
    {"//div[@class='content medium']/p", "229"},
    {"//div[@class='node-article-content']/p", "231"},
    {"//div[contains(@id, 'article_content')]/p", "232"},
    {"//div[@class='contenttext auto']/p", "251"},
    {"//div[@id='article_content']/p", "252"},
    {"//div[@id='Article']/p", "253"},
    {"//div[@class='article-content fontSizeSmall BSHARE_POP']/p", "254, 255"},
    {"//div[@class='texttit_m1']/p", "258-268"},
    {"//div[@id='ContentBody']/p", "274-282, 436-439"},
    {"//div[@class='content-article']//p", "296"},
    {"//div[@id='artibody']/p", "305, 306, 308, 309"},
    {"//div[@id='ctrlfscont']/", "311"},
    {"//div[@class='article-t hidden']/", "312, 314, 316-319"},
    {"//div[@id='qmt_content_div']/p", "320"},
    {"//div[@class='Custom_UnionStyle']//p/", "330"},
    {"//div[@class='article__bd__detail']/", "331"},
    {"//div[@class='t-context f16 picture']/p", "333"},
    {"//div[@class='infoMain']/p", "334-337"},
    {"//div[@class='stockcodec']/p", "343"},
    {"//td[@class='l17']/p", "344"},
    {"//div[@id='zoom']/", "345"},
    {"//div[@class='article-content fontSizeSmall BSHARE_POP']/p/", "354"},
    {"//td[@class='p14']/", "357"},
    {"//dd/div[@id='fontzoom']/p", "359"},
    {"//div[@class='content-article']/p/", "365"},
    {"//tr[2]/td[@class='cc']/", "374-376"},
    {"//div[@class='nnr_nr']/p[@class='MsoNormal']", "379-381"},
    {"//div[@class='detail']/p", "383-385"},
    {"//div[@class='content']/p", "386-388"},
    {"//div[@id='NewsContentLabel']/p", "396-398"},
    {"//div[@class='content-article']/p[@class='one-p']", "430"},
    {"//div[@id='Content']/", "447, 448"},
    {"//div[@class='newsDetail']/p", "452"},
    {"//div[@id='dvContent']/p", "456"},
};

// An expression may appear in several rows and also in string_groups; only the ids must be unique.
// The order of the expressions within a row is the order they have in the Python list.
constexpr ListGroup list_groups[] = {
    {"19", {"//div[@id='content']/p", "//section[@class='textblock']/"}},
    {"28, 65", {"//div[@id='article']/p", "//div[@id='article']/"}},
    {"29", {"//div[@id='content']/p", "//div[@id='article']/p/"}},
    {"30", {"//div[@class='content']/p", "//div[@id='i_art_main']/content/p"}},
    {"37", {"//div[@class='newliIn_Zti']/p", "//div[@class='newliIn_Zti']/"}},
    {"52",
     {"//div[@class='newList f_left']/p",
      "//div[contains(@class, 'newsLeft')]/div[contains(@class, 'conT')]/p"}},
    {"66", {"//div[@id='arc-info']/p", "//div[@id='arc-info']/"}},
    {"77", {"//div[@class='bd']/p", "//div[@id='showcontent']/div[1]/p"}},
    {"106", {"//div[@id='fontzoom']/p", "//div[@id='fontzoom']/"}},
    {"111",
     {"//div[@class='detail-box']/p",
      "//div[@class='detail-box']//p",
      "//div[@class='detail-box']/"}},
    {"126",
     {"//div[@class='article-content c-mb-20']/p",
      "//div[@class='article-content c-mb-20']/"}},
    {"151",
     {"//p[@class='newtext']/",
      "//div[@class='clearfix contdiv']/p",
      "//div[@class='clearfix cmsDiv']/"}},
    {"183", {"//div[@id='content']/p", "//div[@id='fontzoom']/p"}},
    {"212, 213, 215",
     {"//div[@class='content_01 m_t_30 detasbmo']/p/",
      "//div[@class='content_01 m_t_30 detasbmo']/"}},
    {"273",
     {"//div[@id='contentText']/div/",
      "//div[@id='content']/article/p",
      "//div[@class='text']/article[@id='mp-editor']/"}},
    {"283-289", {"//div[@id='p_content']/p", "//div[@class='box_con']/p"}},
    {"290-295",
     {"//div[@id='Content']",
      "//div[@id='Content']/p",
      "//div[@id='__content']/",
      "//div[@class='Article']/"}},
    {"298-303",
     {"//div[@class='main-text atc-content']/p",
      "//div[@class='main-text']//p",
      "//div[@class='art_main']/p"}},
    {"304, 310", {"//div[@id='artibody']/p", "//div[@id='article']/"}},
    {"322", {"//div[@id='text']/p", "//div[@class='conText']/div[@id='text']//p"}},
    {"332", {"//div[@class='article']/p/", "//div[@id='p-detail']/"}},
    {"347", {"//td[@class='l17']/p", "//td[@class='l17']/font/p/"}},
    {"350-352", {"//div[@class='left_zw']/p", "//div[@class='t3']"}},
    {"358", {"//td[@class='newsContent']/div", "//div[@class='info']/"}},
    {"389-395", {"//div[@class='main']/p", "//div[@class='main']/div/"}},
    {"400, 401", {"//div[@class='newsinfo_cont big']/p", "//div[@class='newsinfo_cont']/p"}},
    {"405-426", {"//div[@id='tdcontent']", "//div[@id='tdcontent']/"}},
    {"427, 443-446",
     {"//div[@id='artibody']/p",
      "//div[@id='artibody']/",
      "//div[@class='art_contextBox']/"}},
};

// clang-format on

struct Span {
    // The initialisers let a plain local Span be declared inside a constexpr function, which
    // before C++20 may not leave a variable uninitialised.
    int first = 0;
    int last = 0;
};

// Takes the pointer by reference and leaves it on the first character that is not a digit. With no
// digit there it returns 0 and does not move, and mark_ids relies on 0 being below first_id to
// catch a missing number.
constexpr int read_number(const char *&p) {
    int n = 0;
    // For "233" n goes 2, 23, 233.
    for (; *p >= '0' && *p <= '9'; ++p) n = n * 10 + (*p - '0');
    return n;
}

// Reads the next span of an id list; false at its end.
constexpr bool next_span(const char *&p, Span &span) {
    while (*p == ',' || *p == ' ') ++p;
    // Tested after the separators are skipped, so a list that is empty or ends in a comma simply
    // finishes here.
    if (*p == '\0') return false;
    // A single id becomes a span of one. In "7-9, 14" the first call gives 7 to 9 and stops at the
    // comma; the second skips the comma and space and gives 14 to 14.
    span.first = span.last = read_number(p);
    // The increment steps over the hyphen before the upper bound is read. With no digit right
    // after the hyphen, last becomes 0 and the span is rejected for having first above last.
    if (*p == '-') span.last = read_number(++p);
    return true;
}

// Each id list must be well formed, and together they must name every id
// once; checked while compiling so that the build below cannot meet a gap.
constexpr bool mark_ids(const char *p, bool (&seen)[last_id + 1]) {
    Span span;
    while (next_span(p, span)) {
        // Must come before the loop below, which uses the ids as indexes into seen.
        if (span.first < first_id || span.last > last_id || span.first > span.last) return false;
        // The pointer now stands just past the span, so text such as "7x" or "7 9" fails here.
        // This also protects the loops that run at import: next_span returns true without
        // advancing on a character it cannot read, so a stray one would keep them running forever.
        if (*p != '\0' && *p != ',') return false;
        for (int id = span.first; id <= span.last; ++id) {
            // seen is shared by all groups of both tables, so this catches an id repeated in one
            // list as well as one named in two groups. Without it the group inserted later would
            // replace the earlier value in the dict.
            if (seen[id]) return false;
            seen[id] = true;
        }
    }
    return true;
}

constexpr bool covers_each_id_once() {
    // Indexed directly by id, hence the extra element; slot 0 stays unused.
    bool seen[last_id + 1] = {};
    for (const StringGroup &group : string_groups)
        if (!mark_ids(group.ids, seen)) return false;
    // The first slot is tested too, because a row with ids but no expression would otherwise give
    // those ids an empty list.
    for (const ListGroup &group : list_groups)
        if (!group.xpaths[0] || !mark_ids(group.ids, seen)) return false;
    // Finds the gaps that mark_ids cannot see. If the row for id 5 were deleted, every remaining
    // list would still pass, but seen[5] would be false.
    for (int id = first_id; id <= last_id; ++id)
        if (!seen[id]) return false;
    return true;
}

// The only use of covers_each_id_once, so the check costs nothing at import. The insert functions
// below depend on it and do not test the id lists again.
static_assert(covers_each_id_once(),
              "the id lists must name every source id, first_id to last_id, exactly once");

// False means a Python call failed; the callers pass that straight up to build, which turns it
// into a null result.
bool insert(Handle table, int id, Handle value) {
    Ref key = py::integer(id);
    if (!key) return false;
    return py::set_item(table, key, value);
}

// A string value is one object shared by all its ids, as equal constants
// of a Python module are.
bool insert_string_group(Handle table, const StringGroup &group) {
    // Created once, before the ids are walked. The group that starts with 33-35 stores this one
    // object under eight keys, which is harmless because a Python str cannot change.
    Ref value = py::str(group.xpath);
    if (!value) return false;
    const char *p = group.ids;
    Span span;
    while (next_span(p, span))
        for (int id = span.first; id <= span.last; ++id)
            if (!insert(table, id, value)) return false;
    return true;
}

// Each call makes a new list with new strings. On failure the early return drops the Ref, and the
// partly filled list goes with it.
Ref new_list(const ListGroup &group) {
    Ref list = py::list();
    if (!list) return {};
    for (const char *xpath : group.xpaths) {
        // The first null ends the list, so expressions must fill the slots from the front without
        // a gap.
        if (!xpath) break;
        Ref element = py::str(xpath);
        if (!element) return {};
        if (!py::append(list, element)) return {};
    }
    return list;
}

// Every id gets a list of its own, so changing one id's list leaves the others.
bool insert_list_group(Handle table, const ListGroup &group) {
    const char *p = group.ids;
    Span span;
    while (next_span(p, span)) {
        for (int id = span.first; id <= span.last; ++id) {
            // Has to stay inside the inner loop: 290-295 calls new_list six times for six separate
            // lists. Moved above the loop, one list would be shared, and a change made through one
            // id would show under the others.
            Ref value = new_list(group);
            if (!value) return false;
            if (!insert(table, id, value)) return false;
        }
    }
    return true;
}

}  // namespace

// Nothing is cached, so each call fills a fresh dict. If any insert fails, the partly filled dict
// is released and the caller gets null, never an incomplete table.
Ref build() {
    Ref table = py::dict();
    if (!table) return {};
    for (const StringGroup &group : string_groups)
        if (!insert_string_group(table, group)) return {};
    // These ids go in after all the string ids, so in a dict that keeps insertion order 19 comes
    // after 456, and iteration does not follow ascending ids.
    for (const ListGroup &group : list_groups)
        if (!insert_list_group(table, group)) return {};
    // Reached only when every insert succeeded, so the dict holds one key for each id from
    // first_id to last_id.
    return table;
}

}  // namespace quillery::xpath_table
