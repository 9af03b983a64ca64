// The working-folder tree on screen: a Qt model over front::WorkTree and the view
// that takes drops of files and folders from the desktop (text/uri-list).
//
// Thread rule: UI thread only.
#pragma once

#include <QAbstractItemModel>
#include <QFileIconProvider>
#include <QPersistentModelIndex>
#include <QTimer>
#include <QTreeView>

#include "app/front/work_tree.h"

namespace kiv::ui {

class WorkTreeModel final : public QAbstractItemModel, public front::WorkTree::Observer {
 public:
  WorkTreeModel(front::WorkTree& tree, QObject* parent = nullptr);
  ~WorkTreeModel() override;

  front::WorkTree& tree() { return tree_; }
  front::WorkTree::Node* node(const QModelIndex& index) const;
  QModelIndex indexOf(front::WorkTree::Node* node) const;
  void setDropTarget(const QModelIndex& index);
  QModelIndex dropTarget() const { return dropTarget_; }

  QModelIndex index(int row, int column, const QModelIndex& parent = {}) const override;
  QModelIndex parent(const QModelIndex& child) const override;
  int rowCount(const QModelIndex& parent = {}) const override;
  int columnCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  bool hasChildren(const QModelIndex& parent = {}) const override;

  void beginInsert(front::WorkTree::Node* parent, int first, int last) override;
  void endInsert() override;
  void beginRemove(front::WorkTree::Node* parent, int first, int last) override;
  void endRemove() override;
  void changed(front::WorkTree::Node* node) override;

 private:
  front::WorkTree& tree_;
  QFileIconProvider icons_;
  QPersistentModelIndex dropTarget_;
};

class WorkTreeView final : public QTreeView {
 public:
  WorkTreeView(WorkTreeModel* model, QWidget* parent = nullptr);
  WorkTreeModel* workModel() const { return model_; }
  // The questions of a drop (the page shows the boxes).
  void setDropQuestions(front::WorkTree::DropQuestions ask) { ask_ = std::move(ask); }
  // Drops paths onto the folder at index, as a drop from the desktop does.
  void dropPaths(const QModelIndex& target, const QStringList& paths);
  // One tick of the hover timer, with the cursor last seen at the hover position
  // (public for tests, which place the cursor themselves).
  void hoverTick();
  void setHoverPosition(const QPoint& pos) { lastPos_ = pos; }

 protected:
  void dragEnterEvent(QDragEnterEvent* event) override;
  void dragMoveEvent(QDragMoveEvent* event) override;
  void dragLeaveEvent(QDragLeaveEvent* event) override;
  void dropEvent(QDropEvent* event) override;

 private:
  QModelIndex folderAt(const QPoint& pos) const;

  WorkTreeModel* model_;
  front::WorkTree::DropQuestions ask_;
  QTimer hover_;
  front::HoverExpander expander_;
  QPoint lastPos_;
};

}  // namespace kiv::ui
