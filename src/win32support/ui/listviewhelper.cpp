// The owner-data report list view on a table model and a tree view in report
// style, asking the deriving class for the texts of the items it paints.
#include "win32support/ui/listviewhelper.h"

#include <QAbstractTableModel>
#include <QApplication>
#include <QFont>
#include <QFontMetrics>
#include <QHeaderView>
#include <QKeyEvent>
#include <QMdiSubWindow>
#include <QPainter>
#include <QPointer>
#include <QScrollBar>
#include <QStyledItemDelegate>
#include <QTreeView>

#include <cstring>

#include "win32support/assertsupport.h"

// ---- Pure rules ----------------------------------------------------------------------

void FillListViewDispInfo(LVITEMA& item, const char* text, int indent) {
  if ((item.mask & LVIF_TEXT) && item.pszText != nullptr && item.cchTextMax > 0) {
    // One byte is reserved for the terminator: a buffer of 260 takes at most 259 bytes of text,
    // and longer text is cut. Null text becomes an empty string.
    size_t limit = (size_t)item.cchTextMax - 1;
    size_t length = text ? std::strlen(text) : 0;
    if (length > limit) length = limit;
    if (length > 0) std::memcpy(item.pszText, text, length);
    item.pszText[length] = '\0';
    item.pszText[limit] = '\0';
  }
  // The indent is filled in separately, so a request without a text buffer still gets it.
  if (item.mask & LVIF_INDENT) item.iIndent = indent;
}

bool IsListItemRectVisible(const Rect_t& item, const Rect_t& client) {
  // An empty client area shows nothing. IsItemVisible relies on this, passing a zero rectangle for
  // a minimised or zero-sized view.
  if (client.right <= client.left || client.bottom <= client.top) return false;
  // The test looks for a side on which the item lies wholly outside. Rectangles that merely touch
  // count as overlapping.
  return !(item.right < client.left || item.left > client.right || item.bottom < client.top ||
           item.top > client.bottom);
}

bool VisibleListItemRange(int32 scroll_offset, int32 row_height, int32 viewport_height, int32 count, int32& from,
                          int32& to) {
  if (count <= 0 || row_height <= 0 || viewport_height <= 0 || scroll_offset < 0) return false;
  // Both results are inclusive row numbers. With offset 50, rows of 20, a viewport of 100 and 5
  // rows, first is 50 / 20 = 2 and last is 149 / 20 = 7, cut down to 4.
  int64 first = scroll_offset / row_height;
  if (first >= count) return false;
  // The -1 selects the last pixel shown, so a row that starts just below the viewport is left out:
  // 99 / 20 is 4, not 5. The sum is widened to 64 bits against overflow.
  int64 last = ((int64)scroll_offset + viewport_height - 1) / row_height;
  if (last >= count) last = count - 1;
  from = (int32)first;
  to = (int32)last;
  return true;
}

// Windows key codes for letters and digits equal their ASCII characters, and the function keys are
// consecutive in both systems, so these ranges are mapped by offset. A key without a mapping gives
// 0.
uint16 VirtualKeyFromQtKey(int qt_key) {
  if (qt_key >= Qt::Key_A && qt_key <= Qt::Key_Z) return (uint16)('A' + (qt_key - Qt::Key_A));
  if (qt_key >= Qt::Key_0 && qt_key <= Qt::Key_9) return (uint16)('0' + (qt_key - Qt::Key_0));
  if (qt_key >= Qt::Key_F1 && qt_key <= Qt::Key_F24) return (uint16)(VK_F1 + (qt_key - Qt::Key_F1));
  switch (qt_key) {
    case Qt::Key_Backspace: return VK_BACK;
    // Qt reports Shift+Tab as a key of its own, while Windows sends the Tab code and leaves Shift
    // to the key state.
    case Qt::Key_Tab:
    case Qt::Key_Backtab: return VK_TAB;
    // Key_Enter is the one on the numeric keypad; Windows uses the same code for both.
    case Qt::Key_Return:
    case Qt::Key_Enter: return VK_RETURN;
    case Qt::Key_Escape: return VK_ESCAPE;
    case Qt::Key_Space: return VK_SPACE;
    case Qt::Key_PageUp: return VK_PRIOR;
    case Qt::Key_PageDown: return VK_NEXT;
    case Qt::Key_End: return VK_END;
    case Qt::Key_Home: return VK_HOME;
    case Qt::Key_Left: return VK_LEFT;
    case Qt::Key_Up: return VK_UP;
    case Qt::Key_Right: return VK_RIGHT;
    case Qt::Key_Down: return VK_DOWN;
    case Qt::Key_Insert: return VK_INSERT;
    case Qt::Key_Delete: return VK_DELETE;
    case Qt::Key_Shift: return 0x10;
    case Qt::Key_Control: return 0x11;
    case Qt::Key_Alt: return 0x12;
    default: return 0;
  }
}

// ---- Model, delegate and view ------------------------------------------------------------

// Rows are the item count; each row's text is asked for when it is needed.
class ListViewHelper_t::Model_t : public QAbstractTableModel {
 public:
  Model_t(ListViewHelper_t* helper, QObject* parent) : QAbstractTableModel(parent), m_helper(helper) {}

  // After this the model keeps its row count but returns empty texts, so a view that still paints
  // stays consistent.
  void Detach() { m_helper = nullptr; }

  // Qt asks for the children of a row through the same function. Answering 0 for a valid parent
  // keeps the list flat.
  int rowCount(const QModelIndex& parent) const override { return parent.isValid() ? 0 : m_count; }
  int columnCount(const QModelIndex& parent) const override { return parent.isValid() ? 0 : 1; }
  QVariant data(const QModelIndex& index, int role) const override {
    if (role != Qt::DisplayRole || !index.isValid() || index.column() != 0) return QVariant();
    int indent = 0;
    return Fetch(index.row(), indent);
  }

  // One LVN_GETDISPINFO for the item's text and indent.
  QString Fetch(int row, int& indent) const {
    indent = 0;
    // The row is checked against the current count, so a stale index never reaches the owner.
    if (m_helper == nullptr || row < 0 || row >= m_count) return QString();
    char buffer[cListViewTextBufferSize];
    // If nobody fills in the request, the empty buffer gives an empty text instead of stack
    // contents.
    buffer[0] = '\0';
    NMLVDISPINFOA info;
    std::memset(&info, 0, sizeof(info));
    info.hdr.hwndFrom = m_helper->HelperWindowHandle();
    info.hdr.idFrom = 0;
    info.hdr.code = LVN_GETDISPINFOA;
    info.item.mask = LVIF_TEXT | LVIF_INDENT;
    info.item.iItem = row;
    info.item.pszText = buffer;
    info.item.cchTextMax = (int)sizeof(buffer);
    // The record and the buffer are on this stack frame and are read right after the call, so the
    // request has to be answered before SendNotify returns.
    m_helper->SendNotify(&info.hdr);
    indent = info.item.iIndent;
    // The buffer may have been filled by other code than FillListViewDispInfo, so the terminator
    // is set once more before the text is read.
    buffer[sizeof(buffer) - 1] = '\0';
    return QString::fromUtf8(buffer);
  }

  int Count() const { return m_count; }

  // LVM_SETITEMCOUNT: without "no invalidate" (and always for 0) the whole
  // view starts again; otherwise rows are added or dropped at the end.
  void SetCount(int count, bool invalidate_all) {
    if (count == m_count && !invalidate_all) return;
    if (invalidate_all || count == 0) {
      // A reset makes the view drop its selection and current item, unlike the row-wise changes
      // below. Qt requires the count to change between the begin and end calls in all of these
      // branches.
      beginResetModel();
      m_count = count;
      endResetModel();
    } else if (count > m_count) {
      // Qt takes inclusive row numbers: growing from 10 to 13 inserts rows 10 to 12.
      beginInsertRows(QModelIndex(), m_count, count - 1);
      m_count = count;
      endInsertRows();
    } else {
      // Shrinking from 13 to 10 removes rows 10 to 12, so the rows that stay keep their selection.
      beginRemoveRows(QModelIndex(), count, m_count - 1);
      m_count = count;
      endRemoveRows();
    }
  }
  void InsertRow(int row) {
    // The row is not checked here; InsertItem and DeleteItem do that first. A row equal to the
    // count appends.
    beginInsertRows(QModelIndex(), row, row);
    ++m_count;
    endInsertRows();
  }
  void RemoveRow(int row) {
    beginRemoveRows(QModelIndex(), row, row);
    --m_count;
    endRemoveRows();
  }

 private:
  ListViewHelper_t* m_helper;
  int m_count = 0;
};

// Paints each item from one text request, indented by its indent (in small
// icon widths), and gives every row the same height without asking for text.
class ListViewHelper_t::Delegate_t : public QStyledItemDelegate {
 public:
  // The model and the delegate are both children of the view, so the pointer needs no ownership
  // here.
  Delegate_t(Model_t* model, QObject* parent) : QStyledItemDelegate(parent), m_model(model) {}

  void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override {
    int indent = 0;
    // The text is fetched directly and the base class's paint is not called. That would ask data()
    // for the text again and send a second request for the row.
    QString text = m_model->Fetch(index.row(), indent);
    QStyleOptionViewItem item(option);
    // The style draws the text only when this flag is set, and the flag is normally set by the
    // base class step that is skipped here.
    item.features |= QStyleOptionViewItem::HasDisplay;
    item.text = text;
    item.displayAlignment = Qt::AlignLeft | Qt::AlignVCenter;
    item.textElideMode = Qt::ElideNone;
    item.index = index;
    // Only the left side moves: an indent of 2 starts the item 32 pixels further right and leaves
    // its right side where it was.
    if (indent > 0) item.rect.adjust(indent * 16, 0, 0, 0);
    const QWidget* widget = option.widget;
    QStyle* style = widget ? widget->style() : QApplication::style();
    style->drawControl(QStyle::CE_ItemViewItem, &item, painter, widget);
  }

  QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex&) const override {
    // The height comes from the font alone. RowHeight uses the same formula for an empty list, so
    // the two must stay in step.
    return QSize(option.rect.width(), QFontMetrics(option.font).height() + 2);
  }

 private:
  Model_t* m_model;
};

// The report view: tells the helper which items it is about to paint and
// which keys are pressed.
class ListViewHelper_t::View_t : public QTreeView {
 public:
  View_t(ListViewHelper_t* helper, QWidget* parent) : QTreeView(parent), m_helper(helper) {}

  void Detach() { m_helper = nullptr; }

  int RowHeight() {
    // The first row's laid-out height is preferred, since it is what the view really uses. It can
    // be 0, for instance with the column hidden, and then the font gives the height.
    if (model() != nullptr && model()->rowCount() > 0) {
      int height = visualRect(model()->index(0, 0)).height();
      if (height > 0) return height;
    }
    return fontMetrics().height() + 2;
  }

 protected:
  void paintEvent(QPaintEvent* event) override {
    if (m_helper != nullptr && model() != nullptr) {
      int32 from = 0;
      int32 to = 0;
      // Create selects scrolling per pixel, so the scroll bar's value is a pixel offset that can
      // be divided by the row height. With scrolling per item it would be a row number and the
      // range would be wrong.
      if (VisibleListItemRange(verticalScrollBar()->value(), RowHeight(), viewport()->height(), model()->rowCount(),
                               from, to)) {
        NMLVCACHEHINT hint;
        std::memset(&hint, 0, sizeof(hint));
        hint.hdr.hwndFrom = this;
        hint.hdr.code = LVN_ODCACHEHINT;
        hint.iFrom = from;
        hint.iTo = to;
        // The hint goes out before the base class paints, so the owner can load the whole range
        // before the rows ask for their texts one by one.
        m_helper->SendNotify(&hint.hdr);
      }
    }
    QTreeView::paintEvent(event);
  }

  void keyPressEvent(QKeyEvent* event) override {
    if (m_helper != nullptr) {
      NMLVKEYDOWN key;
      std::memset(&key, 0, sizeof(key));
      key.hdr.hwndFrom = this;
      key.hdr.code = LVN_KEYDOWN;
      key.wVKey = VirtualKeyFromQtKey(event->key());
      m_helper->SendNotify(&key.hdr);
    }
    // The view acts on the key whatever the owner answered, as the list view does.
    QTreeView::keyPressEvent(event);
  }

 private:
  ListViewHelper_t* m_helper;
};

namespace {

// Whether the view has no client area: zero size, or inside a minimised window.
bool HasEmptyClientArea(QTreeView* view) {
  if (view->viewport()->width() <= 0 || view->viewport()->height() <= 0) return true;
  // The walk includes the parents, because a view inside a minimised window is not minimised
  // itself and may still report its old size.
  for (QWidget* widget = view; widget != nullptr; widget = widget->parentWidget()) {
    if (widget->isMinimized()) return true;
  }
  return false;
}

}  // namespace

// ---- ListViewHelper_t ---------------------------------------------------------------------

ListViewHelper_t::ListViewHelper_t(MDIChildWindow_t* owner)
    : ViewHelper_t(owner),
      m_font(nullptr),
      m_redraw_enabled(true),
      m_text_requested_while_frozen(false),
      m_model(nullptr) {}

ListViewHelper_t::~ListViewHelper_t() {
  // The view may outlive its helper for a moment (a closed window goes with
  // the next event loop pass); it must not ask a helper that is gone.
  if (m_model != nullptr) m_model->Detach();
  // Create puts a View_t behind the handle, which makes the downcast valid. View() itself can only
  // test for QTreeView.
  if (View() != nullptr) static_cast<View_t*>(View())->Detach();
  delete m_font;
}

// Null before Create, and also when the handle is not a tree view, so callers check the result.
QTreeView* ListViewHelper_t::View() const { return qobject_cast<QTreeView*>(HelperWindowHandle()); }

// Does nothing by default. HandleNotify passes the first and last row about to be painted, both
// inclusive.
void ListViewHelper_t::CacheHint(int, int) {}

// False reports the key as not handled, which HandleNotify passes on as its own return value.
bool ListViewHelper_t::OnKeyDown(uint16) { return false; }

intptr_t ListViewHelper_t::SendNotify(NMHDR* header) {
  MDIChildWindow_t* owner = OwnerWindow();
  // With an owner window the record travels as WM_NOTIFY, as from a native list view, so the
  // owner's message handling sees it. Without one it is handled here directly.
  if (owner != nullptr && owner->WindowHandle() != nullptr)
    return SendWindowMessage(owner->WindowHandle(), WM_NOTIFY, header->idFrom, (intptr_t)header);
  intptr_t result = 0;
  HandleNotify(header, result);
  return result;
}

// The return value tells whether the notification was handled; result carries the answer to the
// message and is left alone for codes not handled here.
bool ListViewHelper_t::HandleNotify(const NMHDR* header, intptr_t& result) {
  if (header == nullptr) return false;
  switch (header->code) {
    case LVN_GETDISPINFOA: {
      // The record is the view's own, handed over for filling in.
      NMLVDISPINFOA* info = (NMLVDISPINFOA*)const_cast<NMHDR*>(header);
      const char* text = nullptr;
      int indent = 0;
      if (info->item.mask & (LVIF_TEXT | LVIF_IMAGE | LVIF_INDENT)) {
        // While redrawing is off the deriving class is not asked, as its data may be in the middle
        // of a change. The row gets an empty text, and the flag makes SetRedraw repaint later.
        if (m_redraw_enabled)
          GetItemText(info->item.iItem, text, indent);
        else
          m_text_requested_while_frozen = true;
      }
      FillListViewDispInfo(info->item, text, indent);
      result = 0;
      return true;
    }
    case LVN_ODCACHEHINT: {
      const NMLVCACHEHINT* hint = (const NMLVCACHEHINT*)header;
      CacheHint(hint->iFrom, hint->iTo);
      result = 0;
      return true;
    }
    case LVN_ODFINDITEMA:
      // Typing in the view does not search.
      result = -1;
      return true;
    case LVN_KEYDOWN:
      return OnKeyDown(((const NMLVKEYDOWN*)header)->wVKey);
    default:
      return false;
  }
}

void ListViewHelper_t::Create(WindowHandle_t parent, const Rect_t& frame, uint16 full_width) {
  // One helper creates one view. The other methods find it through this handle.
  ASSERT(!HelperWindowHandle());
  ASSERT(full_width != 0xFFFF);
  View_t* view = new View_t(this, parent);
  SetControlKind(view, eCK_list_view,
                 WS_CHILD | WS_VISIBLE | LVS_REPORT | LVS_SHOWSELALWAYS | LVS_OWNERDATA | LVS_NOCOLUMNHEADER);
  view->setWindowTitle(QStringLiteral("PRIVATE"));
  // The model comes before the delegate, which keeps a pointer to it. Both get the view as parent
  // because setModel and setItemDelegate do not take ownership.
  m_model = new Model_t(this, view);
  view->setItemDelegate(new Delegate_t(m_model, view));
  view->setModel(m_model);
  // These settings hide the tree: no branch marks and nothing to expand. Uniform row heights let
  // the view measure one row instead of asking for each.
  view->setRootIsDecorated(false);
  view->setItemsExpandable(false);
  view->setUniformRowHeights(true);
  view->setAllColumnsShowFocus(true);
  view->setSelectionMode(QAbstractItemView::ExtendedSelection);
  view->setSelectionBehavior(QAbstractItemView::SelectRows);
  view->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
  view->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  // Otherwise the only column would be stretched to the viewport and the requested width would be
  // lost.
  view->header()->setStretchLastSection(false);
  if (full_width != 0xFFFF) {
    view->setHeaderHidden(true);
    view->header()->resizeSection(0, full_width);
  } else {
    // The column could not be made: a header and nothing under it.
    view->setColumnHidden(0, true);
  }
  view->setGeometry(frame.left, frame.top, frame.Width(), frame.Height());
  view->show();
  SetHelperWindowHandle(view);
  ASSERT(HelperWindowHandle());
}

void ListViewHelper_t::SetFixedFont(int32 cell_width, int32 cell_height) {
  ASSERT(HelperWindowHandle());
  QFont* font = new QFont(QStringLiteral("DejaVu Sans Mono"));
  font->setStyleHint(QFont::Monospace);
  font->setFixedPitch(true);
  // The pixel size is set before the width is measured, because the natural width depends on it.
  if (cell_height > 0) font->setPixelSize(cell_height);
  if (cell_width > 0) {
    // Widen or narrow the glyphs to the asked cell width.
    int natural = QFontMetrics(*font).horizontalAdvance(QLatin1Char('0'));
    if (natural > 0) {
      // The stretch is a percentage rounded to the nearest whole number: a cell width of 8 with a
      // natural width of 10 gives (800 + 5) / 10 = 80. It is then held within the 1 to 4000 that
      // QFont accepts.
      int stretch = (int)((100LL * cell_width + natural / 2) / natural);
      font->setStretch(stretch < 1 ? 1 : stretch > 4000 ? 4000 : stretch);
    }
  }
  // The view holds its own copy of the font, so the previous one can be deleted while the view is
  // still using its copy.
  delete m_font;
  m_font = font;
  ASSERT(m_font);
  if (View() != nullptr) View()->setFont(*m_font);
}

void ListViewHelper_t::SetRedraw(bool redraw) {
  ASSERT(HelperWindowHandle());
  // This is a plain switch, not a counter: a single call with true ends any number of calls with
  // false.
  m_redraw_enabled = redraw;
  if (View() != nullptr) View()->setUpdatesEnabled(redraw);
  if (redraw && m_text_requested_while_frozen) {
    ASSERT_TEXT(View() != nullptr, "InvalidateRect( (HWND)HelperWindowHandle(), NULL, TRUE )");
    // Rows asked for during the freeze were given empty texts, so the viewport is painted again to
    // fetch the real ones.
    if (View() != nullptr) View()->viewport()->update();
  }
  // Cleared when freezing as well, so each freeze records only its own requests.
  m_text_requested_while_frozen = false;
}

void ListViewHelper_t::SetItemCount(int count) {
  ASSERT(HelperWindowHandle());
  ASSERT(count >= 0);
  bool ok = m_model != nullptr && count >= 0;
  ASSERT_TEXT(ok, "ListView_SetItemCountEx( (HWND)HelperWindowHandle(), count, flags )");
  // Passing false keeps the selection and scroll position of the remaining rows. A count of 0
  // resets the view all the same.
  if (ok) m_model->SetCount(count, false);
}

void ListViewHelper_t::AppendItems(int count) {
  ASSERT(count >= 0);
  ASSERT(HelperWindowHandle());
  int current = GetItemCount();
  ASSERT(current >= 0);
  bool ok = m_model != nullptr && count >= 0 && current >= 0;
  ASSERT_TEXT(ok, "ListView_SetItemCountEx( (HWND)HelperWindowHandle(), current + count, flags )");
  // The model takes the new total, not the number added: 3 more on 10 items passes 13.
  if (ok) m_model->SetCount(current + count, false);
}

void ListViewHelper_t::RemoveLastItems(int count) {
  int current = GetItemCount();
  ASSERT(current >= count);
  if (current < count) return;
  // Going down from the end keeps the remaining indexes valid: removing 3 of 10 deletes 9, 8 and
  // 7.
  for (int index = current - 1; index >= current - count; --index) DeleteItem(index);
}

void ListViewHelper_t::InsertItems(int count) {
  // The new items go in front of the existing ones. After inserting 3, the former item 0 is item
  // 3.
  for (int i = 0; i < count; ++i) InsertItem(i);
}

void ListViewHelper_t::DeleteItems(int count) {
  // Removes the first count items, the last of them first, so no deletion shifts an index still to
  // come.
  for (int index = count - 1; index >= 0; --index) DeleteItem(index);
}

void ListViewHelper_t::InsertItem(int index) {
  ASSERT(HelperWindowHandle());
  int answer = -1;
  // An index equal to the count is allowed and appends. Otherwise the answer stays -1, the list
  // view's failure value, and nothing is inserted.
  if (m_model != nullptr && index >= 0 && index <= m_model->Count()) {
    m_model->InsertRow(index);
    // A new item is never selected.
    if (View() != nullptr)
      View()->selectionModel()->select(m_model->index(index, 0),
                                       QItemSelectionModel::Deselect | QItemSelectionModel::Rows);
    answer = index;
  }
  ASSERT(answer == index);
}

void ListViewHelper_t::DeleteItem(int index) {
  bool ok = m_model != nullptr && index >= 0 && index < m_model->Count();
  ASSERT_TEXT(ok, "ListView_DeleteItem( (HWND)HelperWindowHandle(), index )");
  // Selected rows further down stay selected under their new, lower numbers, since Qt's selection
  // follows row removal.
  if (ok) m_model->RemoveRow(index);
}

int ListViewHelper_t::GetItemCount() { return m_model ? m_model->Count() : 0; }

bool ListViewHelper_t::IsItemVisible(int index) {
  QTreeView* view = View();
  bool ok = view != nullptr && m_model != nullptr && index >= 0 && index < m_model->Count();
  ASSERT_TEXT(ok, "ListView_GetItemRect( (HWND)HelperWindowHandle(), index, &item_rect, LVIR_BOUNDS )");
  if (!ok) return false;
  QRect visual = view->visualRect(m_model->index(index, 0));
  // The rectangle is in viewport coordinates, so a row scrolled off the top has negative values.
  // Right and bottom are position plus size, the same form as the client rectangle below.
  Rect_t item = {visual.x(), visual.y(), visual.x() + visual.width(), visual.y() + visual.height()};
  Rect_t client = {0, 0, 0, 0};
  // In a minimised window the client rectangle stays zero, which makes the result false.
  if (!HasEmptyClientArea(view)) client = {0, 0, view->viewport()->width(), view->viewport()->height()};
  return IsListItemRectVisible(item, client);
}

int ListViewHelper_t::GetCountPerPage() {
  View_t* view = static_cast<View_t*>(View());
  if (view == nullptr) return 0;
  int row_height = view->RowHeight();
  // Counts whole rows only: a viewport of 105 with rows of 20 gives 5.
  return row_height > 0 ? view->viewport()->height() / row_height : 0;
}

int ListViewHelper_t::GetTopIndex() {
  QTreeView* view = View();
  if (view == nullptr) return 0;
  QModelIndex top = view->indexAt(QPoint(0, 0));
  // An empty list also gives 0, so the result alone does not prove that there is an item.
  return top.isValid() ? top.row() : 0;
}

void ListViewHelper_t::EnsureVisible(int index) {
  QTreeView* view = View();
  bool ok = view != nullptr && m_model != nullptr && index >= 0 && index < m_model->Count();
  ASSERT_TEXT(ok, "ListView_EnsureVisible( (HWND)HelperWindowHandle(), index, FALSE )");
  // This hint scrolls only as far as needed, and not at all when the row is already in view.
  if (ok) view->scrollTo(m_model->index(index, 0), QAbstractItemView::EnsureVisible);
}

int ListViewHelper_t::GetSelectedCount() {
  QTreeView* view = View();
  if (view == nullptr || view->selectionModel() == nullptr) return 0;
  return (int)view->selectionModel()->selectedRows().size();
}

bool ListViewHelper_t::IsItemSelected(int index) {
  QTreeView* view = View();
  // An index out of range is quietly not selected, whereas SetItemSelected asserts on it.
  if (view == nullptr || view->selectionModel() == nullptr || index < 0 || index >= GetItemCount()) return false;
  return view->selectionModel()->isRowSelected(index, QModelIndex());
}

void ListViewHelper_t::SetItemSelected(int index, bool selected) {
  ASSERT(index >= 0);
  QTreeView* view = View();
  bool ok = view != nullptr && view->selectionModel() != nullptr && index >= 0 && index < GetItemCount();
  ASSERT_TEXT(ok, "ListView_SetItemState( (HWND)HelperWindowHandle(), index, state, LVIS_SELECTED )");
  if (ok) {
    // Select and Deselect change this row only, and the rest of the selection stays. The Rows flag
    // extends the change to the full row, which is what isRowSelected and selectedRows look at.
    view->selectionModel()->select(m_model->index(index, 0), (selected ? QItemSelectionModel::Select
                                                                       : QItemSelectionModel::Deselect) |
                                                                  QItemSelectionModel::Rows);
  }
  // The state is read back through the view, so a selection that did not take effect is reported
  // here.
  if (selected)
    ASSERT(IsItemSelected(index));
  else
    ASSERT(!IsItemSelected(index));
}

void ListViewHelper_t::DeselectAll() {
  QTreeView* view = View();
  // Clearing an empty selection is fine; only a missing view or selection model is reported.
  bool ok = view != nullptr && view->selectionModel() != nullptr;
  ASSERT_TEXT(ok, "ListView_SetItemState( (HWND)HelperWindowHandle(), -1, 0, LVIS_SELECTED | LVIS_FOCUSED )");
  // Both the selection and the focus mark.
  if (ok) view->selectionModel()->clear();
}
