import './style.css';

const root = document.getElementById('designer');
if (root) {
  const box = document.createElement('div');
  box.className = 'designer-placeholder';
  const title = document.createElement('h1');
  title.textContent = '表单设计器';
  const text = document.createElement('p');
  text.textContent = '表单设计器将显示在这里。';
  box.append(title, text);
  root.replaceChildren(box);
}
