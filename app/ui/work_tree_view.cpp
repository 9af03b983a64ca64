/*
 * Shows a front::WorkTree as a one-column Qt tree and adds files dropped from the desktop to it.
 * WorkTreeModel registers itself as the tree's observer, so the tree's insert, remove and change
 * notices become Qt model signals; each index carries its Node pointer, and the root is the single
 * top-level row. WorkTreeView highlights the folder under a drag, scrolls near the edges, expands
 * a row after a hover, and on drop hands the local paths to the tree's drop.
 */
#include "app/ui/work_tree_view.h"

#include "app/ui/palette_colours.h"

#include <QDragEnterEvent>
#include <QFileInfo>
#include <QGuiApplication>
#include <QMimeData>
#include <QScrollBar>
#include <QUrl>

namespace kiv::ui {

using Node = front::WorkTree::Node;

WorkTreeModel::WorkTreeModel(front::WorkTree& tree, QObject* parent) : QAbstractItemModel(parent), tree_(tree) {
  // While the model lives, the tree reports its changes through beginInsert, endInsert,
  // beginRemove, endRemove and changed; the destructor detaches the model again.
  tree_.setObserver(this);
}

WorkTreeModel::~WorkTreeModel() { tree_.setObserver(nullptr); }

Node* WorkTreeModel::node(const QModelIndex& index) const {
  return index.isValid() ? static_cast<Node*>(index.internalPointer()) : nullptr;
}

QModelIndex WorkTreeModel::indexOf(Node* n) const {
  // A null node maps to the invalid index, which Qt reads as the top level.
  if (!n) return {};
  return createIndex(n->row(), 0, n);
}

QModelIndex WorkTreeModel::index(int row, int column, const QModelIndex& parent) const {
  if (column != 0 || row < 0) return {};
  // Only row 0 exists at the top level, and it is the tree's root; index(1, 0, {}) is invalid.
  if (!parent.isValid()) return row == 0 ? createIndex(0, 0, tree_.root()) : QModelIndex();
  Node* p = node(parent);
  // A row past the parent's child count gives an invalid index instead of reading out of range.
  if (row >= static_cast<int>(p->children.size())) return {};
  return createIndex(row, 0, p->children[static_cast<std::size_t>(row)].get());
}

QModelIndex WorkTreeModel::parent(const QModelIndex& child) const {
  Node* n = node(child);
  if (!n || !n->parent) return {};
  return indexOf(n->parent);
}

int WorkTreeModel::rowCount(const QModelIndex& parent) const {
  if (!parent.isValid()) return 1;
  return static_cast<int>(node(parent)->children.size());
}

int WorkTreeModel::columnCount(const QModelIndex&) const { return 1; }

bool WorkTreeModel::hasChildren(const QModelIndex& parent) const { return rowCount(parent) > 0; }

QVariant WorkTreeModel::data(const QModelIndex& index, int role) const {
  Node* n = node(index);
  if (!n) return {};
  switch (role) {
    case Qt::DisplayRole:
      return QString::fromLocal8Bit(n->label.c_str());
    case Qt::ForegroundRole:
      // The drop target is drawn in the palette's highlight, so its text follows it.
      if (QModelIndex(dropTarget_) == index) return QGuiApplication::palette().color(QPalette::HighlightedText);
      // Marked nodes are drawn red, adjusted to the current palette by MeaningText; the drop
      // target's colour takes precedence.
      if (n->marked) return MeaningText(Qt::red, QGuiApplication::palette());
      return {};
    case Qt::BackgroundRole:
      if (QModelIndex(dropTarget_) == index) return QGuiApplication::palette().color(QPalette::Highlight);
      return {};
    case Qt::DecorationRole: {
      // Placeholders get no icon, the root a closed folder and firmware nodes a firmware icon;
      // other nodes take the provider's icon for their path on the PC.
      if (n->placeholder) return {};
      if (n->isRoot()) return QIcon(":/icons/folder_closed.svg");
      if (n->firmware) return QIcon(":/icons/firmware.svg");
      const QFileInfo info(QString::fromLocal8Bit(tree_.pcPath(n).c_str()));
      return icons_.icon(info);
    }
    default:
      return {};
  }
}

void WorkTreeModel::setDropTarget(const QModelIndex& index) {
  // Repeated move events over the same folder end here without emitting anything.
  if (QModelIndex(dropTarget_) == index) return;
  const QModelIndex old = dropTarget_;
  dropTarget_ = index;
  // Both the old and the new target are repainted, so moving off a folder also removes its
  // highlight.
  if (old.isValid()) emit dataChanged(old, old, {Qt::BackgroundRole, Qt::ForegroundRole});
  if (index.isValid()) emit dataChanged(index, index, {Qt::BackgroundRole, Qt::ForegroundRole});
}

// Each callback forwards to Qt's begin/end calls with the parent's index, so views follow the
// tree's insertions and removals in the order the tree makes them.
void WorkTreeModel::beginInsert(Node* parent, int first, int last) { beginInsertRows(indexOf(parent), first, last); }
void WorkTreeModel::endInsert() { endInsertRows(); }
void WorkTreeModel::beginRemove(Node* parent, int first, int last) { beginRemoveRows(indexOf(parent), first, last); }
void WorkTreeModel::endRemove() { endRemoveRows(); }
void WorkTreeModel::changed(Node* n) {
  const QModelIndex i = indexOf(n);
  emit dataChanged(i, i);
}

WorkTreeView::WorkTreeView(WorkTreeModel* model, QWidget* parent) : QTreeView(parent), model_(model) {
  setObjectName("workTree");
  setModel(model);
  setHeaderHidden(true);
  setRootIsDecorated(true);
  setUniformRowHeights(true);
  setAcceptDrops(true);
  setDropIndicatorShown(false);
  setDragDropMode(QAbstractItemView::DropOnly);
  setSelectionMode(QAbstractItemView::SingleSelection);
  setContextMenuPolicy(Qt::CustomContextMenu);
  hover_.setInterval(100);
  connect(&hover_, &QTimer::timeout, this, [this] { hoverTick(); });
  // Expanding a row in the view also expands the same node in the tree.
  connect(this, &QTreeView::expanded, this, [this](const QModelIndex& index) {
    model_->tree().expand(model_->node(index));
  });
}

QModelIndex WorkTreeView::folderAt(const QPoint& pos) const {
  const QModelIndex index = indexAt(pos);
  Node* n = model_->node(index);
  // Only real folders are drop targets; a file, a placeholder or empty space gives the invalid
  // index, which dropPaths turns into a null node.
  return n && n->folder && !n->placeholder ? index : QModelIndex();
}

void WorkTreeView::dragEnterEvent(QDragEnterEvent* event) {
  if (!event->mimeData()->hasUrls()) {
    event->ignore();
    return;
  }
  event->setDropAction((event->modifiers() & Qt::ShiftModifier) ? Qt::MoveAction : Qt::CopyAction);
  event->accept();
}

void WorkTreeView::dragMoveEvent(QDragMoveEvent* event) {
  if (!event->mimeData()->hasUrls()) {
    event->ignore();
    return;
  }
  const QPoint pos = event->position().toPoint();
  lastPos_ = pos;
  // Near a viewport edge, the scroll bars move by dx or dy single steps on each move event.
  const front::EdgeScroll s = front::EdgeScrollAt(pos.x(), pos.y(), viewport()->width(), viewport()->height());
  if (s.dy) verticalScrollBar()->setValue(verticalScrollBar()->value() + s.dy * verticalScrollBar()->singleStep());
  if (s.dx) horizontalScrollBar()->setValue(horizontalScrollBar()->value() + s.dx * horizontalScrollBar()->singleStep());
  model_->setDropTarget(folderAt(pos));
  // The 100 ms hover timer starts once the cursor is over a row.
  if (!hover_.isActive() && indexAt(pos).isValid()) hover_.start();
  // The cursor shows move while Shift is held; the drop always copies.
  event->setDropAction((event->modifiers() & Qt::ShiftModifier) ? Qt::MoveAction : Qt::CopyAction);
  event->accept();
}

void WorkTreeView::hoverTick() {
  const QModelIndex index = indexAt(lastPos_);
  // The expander is given the item under the cursor on each tick; when it reports true, that row
  // expands and the timer stops until a later move event restarts it.
  if (expander_.tick(index.internalPointer())) {
    if (index.isValid()) expand(index);
    hover_.stop();
  }
}

void WorkTreeView::dragLeaveEvent(QDragLeaveEvent* event) {
  hover_.stop();
  expander_.reset();
  model_->setDropTarget({});
  event->accept();
}

void WorkTreeView::dropEvent(QDropEvent* event) {
  hover_.stop();
  expander_.reset();
  const QModelIndex target = folderAt(event->position().toPoint());
  QStringList paths;
  for (const QUrl& url : event->mimeData()->urls()) {
    if (url.isLocalFile()) paths << url.toLocalFile();
  }
  // Reported as a copy whatever Shift showed, so the drag source is not told to move its files.
  event->setDropAction(Qt::CopyAction);
  event->accept();
  dropPaths(target, paths);
}

void WorkTreeView::dropPaths(const QModelIndex& target, const QStringList& paths) {
  std::vector<std::string> list;
  for (const QString& p : paths) list.push_back(p.toLocal8Bit().toStdString());
  // A non-null result is the node to scroll to and make current.
  Node* last = model_->tree().drop(model_->node(target), list, ask_);
  // The highlight is cleared here because dragLeaveEvent does not follow a drop.
  model_->setDropTarget({});
  if (last) {
    const QModelIndex i = model_->indexOf(last);
    scrollTo(i);
    setCurrentIndex(i);
  }
  viewport()->update();
}

}  // namespace kiv::ui
